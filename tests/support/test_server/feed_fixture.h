// The test server's change feed: a fixed cursor key, a ring of a chosen size, a replay source
// answering from a JSON file, and events published from a JSON file once the first Subscribe
// stream is registered.
//
// Replay file: {"<48 hex digits of a cursor payload>": {"events": [EVENT, ...]} or
//               {"error": {"code": N, "message": "..."}}, ...}; other payloads answer NotFound.
// Publish file: [EVENT, ...]; after publishing, the log event "published events" (field count);
// with no stream within a minute, "no subscriber came; nothing published" instead.
// EVENT: {"hex": "<an encoded SubscribeEvent>"} (sent as it is), or one of
//   {"record_created": {"rid", "kind", "valid_at", "intent"}},
//   {"doc_update": {"doc_id": hex, "client_id", "update_seq", "update": hex, "published_at_micros"}},
//   {"episode": {"ulid": hex, "episode_id", "actor", "intent", "subject_rids": [...],
//                "recorded_at_micros", "conflict_class", "payload": hex}}
// through the feed's publishers; "repeat": N publishes an entry N times.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "feed/change_feed.h"

namespace orvanel::testing {

struct FeedFixtureOptions {
    std::optional<std::string> cursor_key_hex;  // 64 hex digits
    std::optional<std::string> replay_file;
    std::optional<std::string> publish_file;
    size_t ring_capacity = 1024;
};

// Exits with a message on a malformed switch or file.
std::shared_ptr<feed::ChangeFeed> build_feed_fixture(const FeedFixtureOptions& options);

}  // namespace orvanel::testing

// Conversions of the episode and intent requests (RecordEpisode, GetEpisodeChain,
// PublishIntent, the QueryEpisodes filters) into engine values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/replies_episode.h"
#include "api/convert_common.h"
#include "api/requests_episodes.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "wire/messages.h"

namespace orvanel::api {

// Intent kinds are bytes 1 to 9.
inline constexpr uint32_t kMaxIntentKind = 9;

struct EpisodeInput {
    U128 parent;  // 0 = no parent
    std::string actor;
    std::vector<Rid> subject_rids;
    std::vector<Rid> propagation_rids;
    Bytes payload;
    std::vector<std::string> touched_properties;
    bool compress_payload = false;
    uint8_t intent = 0;
    friend bool operator==(const EpisodeInput&, const EpisodeInput&) = default;
};

struct EpisodeChainQuery {
    U128 start;
    std::optional<U128> end;  // absent: no end; present and empty on the wire: id 0
    uint32_t limit = 0;
    friend bool operator==(const EpisodeChainQuery&, const EpisodeChainQuery&) = default;
};

struct IntentInput {
    std::string actor;
    std::vector<Rid> subject_rids;
    uint8_t intent = 0;
    friend bool operator==(const IntentInput&, const IntentInput&) = default;
};

// One row that the episode queries yield; the reply side turns it into an EpisodeStreamItem
// (fields 1 to 6: sequence, episode_id_text(id), intent, conflict class, valid_from, actor).
struct EpisodeRow {
    U128 id;
    std::string actor;
    int64_t valid_from = 0;
    uint32_t sequence = 0;
    ConflictClass conflict_class = ConflictClass::None;
    uint8_t intent = 0;
    friend bool operator==(const EpisodeRow&, const EpisodeRow&) = default;
};

// The episode id as replies show it: lowercase hexadecimal, most significant digit first,
// no leading zeros or prefix ("0" for id 0).
std::string episode_id_text(U128 id);

// The reply item of one row, with next_cursor empty (QueryEpisodes sets it on a page's last item).
EpisodeStreamItem episode_to_proto(EpisodeRow row);

// "bad intent <intent>", then "ulid must be 16 bytes, got <length>" for parent_ulid.
// durability and fencing_token are the handler's to read; session_id is dropped.
Converted<EpisodeInput> convert_record_episode_request(RecordEpisodeRequest request);

// start_ulid, then end_ulid: "ulid must be 16 bytes, got <length>".
Converted<EpisodeChainQuery> convert_episode_chain_request(EpisodeChainRequest request);

// "bad intent <intent>"; touched_properties never reach the engine.
Converted<IntentInput> convert_intent(wire::Intent intent);

// The QueryEpisodes filters, collected intents first and classes second by the handler; each
// refusal ends its collection and is answered with InvalidArgument:
// "unknown intent discriminant <intent>" (unsigned), "unknown conflict class <class>" (signed).
Converted<std::vector<uint8_t>> parse_intent_filters(std::span<const wire::Intent> intents);
Converted<std::vector<ConflictClass>> parse_conflict_classes(std::span<const int32_t> classes);

}  // namespace orvanel::api

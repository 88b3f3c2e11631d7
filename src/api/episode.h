// Requests, replies and conversions of the episode RPCs (RecordEpisode, QueryEpisodes,
// StreamEpisodes, GetEpisodeChain, GetCoChangeContext), with the rules that fill the replies.
// The EpisodeRecorded event that RecordEpisode publishes is built in api/feed.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "engine/values.h"
#include "episode/index.h"
#include "episode/query.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

// Tags 1 to 7 and 30 to 33; everything between and above is skipped.
struct RecordEpisodeRequest {
    std::string actor;
    uint32_t intent = 0;
    std::vector<uint64_t> subject_rids;
    std::vector<uint64_t> propagation_rids;
    Bytes parent_ulid;  // empty or 16 bytes; no presence
    Bytes payload;
    bool compress_payload = false;
    int32_t durability = 0;                       // 30
    Bytes session_id;                             // 31
    uint64_t fencing_token = 0;                   // 32, 0 = none
    std::vector<std::string> touched_properties;  // 33
    static const wire::MessageTable& table();
    friend bool operator==(const RecordEpisodeRequest&, const RecordEpisodeRequest&) = default;
};

struct QueryEpisodesRequest {
    std::vector<std::string> actor_globs;
    std::vector<wire::Intent> intents;  // one per occurrence, never merged
    std::vector<uint64_t> touched_rids;
    std::optional<wire::TimeRange> time_range;  // occurrences merge
    std::vector<int32_t> conflict_classes;
    uint32_t limit = 0;
    Bytes cursor;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const QueryEpisodesRequest&, const QueryEpisodesRequest&) = default;
};

// StreamEpisodes' request.
struct EpisodeFilter {
    int64_t since_micros = 0;
    int64_t until_micros = 0;
    std::string actor;
    std::vector<uint32_t> intents;
    uint64_t subject_rid = 0;
    std::optional<std::string> repo_id;  // present and empty differs from absent
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeFilter&, const EpisodeFilter&) = default;
};

struct EpisodeChainRequest {
    Bytes start_ulid;
    std::optional<Bytes> end_ulid;  // present and empty differs from absent
    uint32_t limit = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeChainRequest&, const EpisodeChainRequest&) = default;
};

// GetCoChangeContext's request.
struct CoChangeRequest {
    uint64_t symbol_rid = 0;
    uint32_t top_n = 0;
    int64_t since_micros = 0;
    std::optional<int64_t> until_micros;
    float min_score = 0.0f;
    static const wire::MessageTable& table();
    friend bool operator==(const CoChangeRequest&, const CoChangeRequest&) = default;
};

// Item of QueryEpisodes and StreamEpisodes; episode_to_proto fills fields 1 to 6 from an
// episode row.
struct EpisodeStreamItem {
    uint32_t sequence = 0;
    std::string episode_id;  // lowercase hexadecimal, no leading zeros
    uint32_t intent = 0;
    uint32_t conflict_class = 0;
    int64_t valid_from = 0;
    std::string actor;
    Bytes next_cursor;  // field 30: QueryEpisodes, on the last item of a page with more
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeStreamItem&, const EpisodeStreamItem&) = default;
};

struct EpisodeChainItem {
    Bytes episode_id;  // 16 bytes
    Bytes parent_id;   // 16 bytes, all zero without a parent (still sent)
    uint32_t intent = 0;
    uint32_t conflict_class = 0;
    std::string actor;
    std::vector<uint64_t> subject_rids;
    std::vector<uint64_t> propagation_rids;
    int64_t valid_from = 0;
    uint64_t record_trailer = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeChainItem&, const EpisodeChainItem&) = default;
};

struct RecordEpisodeResponse {
    Bytes episode_id;
    uint32_t conflict_class = 0;
    uint32_t sequence = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RecordEpisodeResponse&, const RecordEpisodeResponse&) = default;
};

struct CoChangePartner {
    uint64_t rid = 0;
    float score = 0;
    uint64_t co_change_count = 0;
    uint64_t last_co_change_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CoChangePartner&, const CoChangePartner&) = default;
};

struct CoChangeResponse {
    std::vector<CoChangePartner> partners;
    uint64_t symbol_event_count = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CoChangeResponse&, const CoChangeResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::ChainEpisode;
using engine::CoChangeEntry;
using engine::CoChangeQuery;
using engine::EpisodeChainQuery;
using engine::EpisodeInput;
using engine::EpisodeRow;
using episode::EpisodeQuery;
using episode::EpisodeStreamFilter;

// ---- conversions -----------------------------------------------------------------------

// An episode id from its wire bytes: empty gives 0 (none); exactly 16 bytes give the 128-bit
// number, little-endian (byte 0 least significant); any other length refuses with
// "ulid must be 16 bytes, got <length>".
Converted<U128> episode_id_from_wire(std::span<const uint8_t> bytes);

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

// The QueryEpisodes filters, collected intents first (parse_intent_filters) and classes second;
// each refusal ends its collection: "unknown conflict class <class>" (signed).
Converted<std::vector<ConflictClass>> parse_conflict_classes(std::span<const int32_t> classes);

// `predicate_digest` is the digest of the request as it came, which a cursor must carry.
// Refusals in order: the cursor ("cursor length mismatch: expected 33 bytes, got <n>",
// "cursor version mismatch: expected 1, got <v>", "cursor predicate digest does not match
// current query"), the intents and the classes (as parsed above), then a time range that is
// empty ("time_range.to_micros must be strictly greater than from_micros"). Lists keep their
// order and duplicates.
Converted<EpisodeQuery> convert_query_episodes_request(QueryEpisodesRequest request, const Id16& predicate_digest);

// StreamEpisodes' engine filter: 0 and empty mean no bound; the intents are dropped, and the
// subject rid and repository are handed on although no engine reads them.
EpisodeStreamFilter convert_episode_filter(EpisodeFilter request);

// GetCoChangeContext's query: a since of 0 means no lower bound.
CoChangeQuery convert_co_change_request(const CoChangeRequest& request);

// ---- filling rules ---------------------------------------------------------------------

inline constexpr size_t kEpisodeCursorSize = 33;
inline constexpr uint8_t kEpisodeCursorVersion = 1;

// QueryEpisodes' paging cursor: version byte 1, the page's last episode id (16 bytes
// little-endian), the request's 16-byte predicate digest.
Bytes episode_query_cursor(U128 last_id, const Id16& predicate_digest);
// Puts the cursor on the last item of the page; an empty page sends nothing, so nothing changes.
void attach_next_cursor(std::vector<EpisodeStreamItem>& page, Bytes cursor);

EpisodeChainItem episode_chain_item(const ChainEpisode& episode);
RecordEpisodeResponse record_episode_reply(U128 episode_id, ConflictClass conflict_class, uint32_t sequence);
// score is the count as a float, co_change_count the count itself.
CoChangeResponse co_change_reply(std::span<const CoChangeEntry> partners, uint64_t symbol_event_count);

}  // namespace orvanel::api

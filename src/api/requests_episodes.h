// Requests of the episode and conflict RPCs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace orvanel::api {

// Tags 1 to 7 and 30 to 33; everything between and above is skipped.
struct RecordEpisodeRequest {
    std::string actor;
    // A bare number here, while QueryEpisodesRequest carries wire::Intent messages; the type
    // itself sets no range, so any uint32 value fits.
    uint32_t intent = 0;
    std::vector<uint64_t> subject_rids;
    std::vector<uint64_t> propagation_rids;
    Bytes parent_ulid;  // empty or 16 bytes; no presence
    Bytes payload;
    bool compress_payload = false;
    int32_t durability = 0;        // 30
    Bytes session_id;              // 31
    uint64_t fencing_token = 0;    // 32, 0 = none
    std::vector<std::string> touched_properties;  // 33
    static const wire::MessageTable& table();
    friend bool operator==(const RecordEpisodeRequest&, const RecordEpisodeRequest&) = default;
};

// Repeated members can't tell an absent list from an empty one: both are an empty vector. Only
// time_range records whether it was sent.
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
    // No presence: a request that leaves out either bound looks the same as one that sends 0.
    int64_t since_micros = 0;
    int64_t until_micros = 0;
    std::string actor;
    std::vector<uint32_t> intents;
    uint64_t subject_rid = 0;
    std::optional<std::string> repo_id;  // present and empty differs from absent
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeFilter&, const EpisodeFilter&) = default;
};

// The two ends differ in presence: a missing start_ulid reads as empty bytes, while a missing
// end_ulid stays nullopt.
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
    // Optional, so an explicit 0 stays distinct from no upper bound being sent; since_micros
    // beside it can't make that distinction.
    std::optional<int64_t> until_micros;
    float min_score = 0.0f;
    static const wire::MessageTable& table();
    // Compares min_score as a float, so a request holding NaN is unequal even to its own copy.
    friend bool operator==(const CoChangeRequest&, const CoChangeRequest&) = default;
};

struct ResolveConflictRequest {
    Bytes session_id;
    uint64_t subject_rid = 0;
    // A plain signed number: the struct accepts any int32, so a value has to be checked before it
    // is treated as a known action.
    int32_t action = 0;
    Bytes my_intent_ulid;
    std::vector<std::string> my_touched_properties;
    static const wire::MessageTable& table();
    friend bool operator==(const ResolveConflictRequest&, const ResolveConflictRequest&) = default;
};

}  // namespace orvanel::api

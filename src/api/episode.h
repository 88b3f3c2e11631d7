// Replies of the episode and conflict RPCs: the QueryEpisodes/StreamEpisodes and
// GetEpisodeChain stream items, RecordEpisode, GetCoChangeContext and ResolveConflict, with
// the rules that fill them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/replies_bytes.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

// Item of QueryEpisodes and StreamEpisodes; the request side's episode_to_proto fills fields
// 1 to 6 from an episode row.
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

struct AutoMergedOutcome {
    Bytes merge_episode;
    std::vector<std::string> merged_properties;  // never filled
    static const wire::MessageTable& table();
    friend bool operator==(const AutoMergedOutcome&, const AutoMergedOutcome&) = default;
};

struct RebaseOutcome {
    uint64_t rebase_count = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RebaseOutcome&, const RebaseOutcome&) = default;
};

struct YieldedOutcome {
    Bytes outcome_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YieldedOutcome&, const YieldedOutcome&) = default;
};

struct EscalatedOutcome {
    Bytes outcome_id;
    std::string reason;
    static const wire::MessageTable& table();
    friend bool operator==(const EscalatedOutcome&, const EscalatedOutcome&) = default;
};

// Never produced by this server.
struct ResolvedOutcome {
    Bytes winner;
    static const wire::MessageTable& table();
    friend bool operator==(const ResolvedOutcome&, const ResolvedOutcome&) = default;
};

// Oneof `outcome`: alternative i is field i.
struct ResolveConflictResponse {
    std::variant<std::monostate, AutoMergedOutcome, RebaseOutcome, YieldedOutcome, EscalatedOutcome, ResolvedOutcome>
        outcome;
    static const wire::MessageTable& table();
    friend bool operator==(const ResolveConflictResponse&, const ResolveConflictResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::ChainEpisode;
using engine::CoChangeEntry;

// ResolveConflictRequest.action values.
enum class ResolutionAction : int32_t { AutoMerge = 0, EscalateToRebase = 1, Yield = 2, EscalateToHuman = 3 };

// ---- filling rules ---------------------------------------------------------------------

inline constexpr size_t kEpisodeCursorSize = 33;
inline constexpr uint8_t kEpisodeCursorVersion = 1;
inline constexpr std::string_view kEscalateToHumanReason = "ESCALATE_TO_HUMAN requested by caller";

// QueryEpisodes' paging cursor: version byte 1, the page's last episode id (16 bytes
// little-endian), the request's 16-byte predicate digest.
Bytes episode_query_cursor(U128 last_id, const Id16& predicate_digest);
// Puts the cursor on the last item of the page; an empty page sends nothing, so nothing changes.
void attach_next_cursor(std::vector<EpisodeStreamItem>& page, Bytes cursor);

EpisodeChainItem episode_chain_item(const ChainEpisode& episode);
RecordEpisodeResponse record_episode_reply(U128 episode_id, ConflictClass conflict_class, uint32_t sequence);
// score is the count as a float, co_change_count the count itself.
CoChangeResponse co_change_reply(std::span<const CoChangeEntry> partners, uint64_t symbol_event_count);

// ULIDs go out as 16 bytes, least significant first.
ResolveConflictResponse auto_merged_reply(U128 merge_episode);
ResolveConflictResponse rebase_reply(uint64_t rebase_count);
ResolveConflictResponse yielded_reply(U128 outcome_id);
ResolveConflictResponse escalated_reply(U128 outcome_id);  // with kEscalateToHumanReason

}  // namespace orvanel::api

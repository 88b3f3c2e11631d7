// Request and reply of ResolveConflict and the rules that fill the reply. The ConflictResolved
// event that the RPC publishes is built in api/feed.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/common.h"
#include "core/u128.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct ResolveConflictRequest {
    Bytes session_id;
    uint64_t subject_rid = 0;
    int32_t action = 0;
    Bytes my_intent_ulid;
    std::vector<std::string> my_touched_properties;
    static const wire::MessageTable& table();
    friend bool operator==(const ResolveConflictRequest&, const ResolveConflictRequest&) = default;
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

// ResolveConflictRequest.action values.
enum class ResolutionAction : int32_t { AutoMerge = 0, EscalateToRebase = 1, Yield = 2, EscalateToHuman = 3 };

// ---- filling rules ---------------------------------------------------------------------

inline constexpr std::string_view kEscalateToHumanReason = "ESCALATE_TO_HUMAN requested by caller";

// ULIDs go out as 16 bytes, least significant first.
ResolveConflictResponse auto_merged_reply(U128 merge_episode);
ResolveConflictResponse rebase_reply(uint64_t rebase_count);
ResolveConflictResponse yielded_reply(U128 outcome_id);
ResolveConflictResponse escalated_reply(U128 outcome_id);  // with kEscalateToHumanReason

}  // namespace orvanel::api

// Tables and filling rules of ResolveConflict.
#include "api/conflict.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

// The static table is built on the first call and shared by later ones. C++ guards that
// construction, so concurrent first callers all get the one finished table, and the returned
// reference stays valid after the call. The other table() functions here work the same way.
const MessageTable& ResolveConflictRequest::table() {
    static const MessageTable t("ResolveConflictRequest", field<&ResolveConflictRequest::session_id>(1, "session_id"),
                                field<&ResolveConflictRequest::subject_rid>(2, "subject_rid"),
                                field<&ResolveConflictRequest::action>(3, "action"),
                                field<&ResolveConflictRequest::my_intent_ulid>(4, "my_intent_ulid"),
                                field<&ResolveConflictRequest::my_touched_properties>(5, "my_touched_properties"));
    return t;
}

const MessageTable& AutoMergedOutcome::table() {
    static const MessageTable t("AutoMergedOutcome", field<&AutoMergedOutcome::merge_episode>(1, "merge_episode"),
                                field<&AutoMergedOutcome::merged_properties>(2, "merged_properties"));
    return t;
}

const MessageTable& RebaseOutcome::table() {
    static const MessageTable t("RebaseOutcome", field<&RebaseOutcome::rebase_count>(1, "rebase_count"));
    return t;
}

const MessageTable& YieldedOutcome::table() {
    static const MessageTable t("YieldedOutcome", field<&YieldedOutcome::outcome_id>(1, "outcome_id"));
    return t;
}

const MessageTable& EscalatedOutcome::table() {
    static const MessageTable t("EscalatedOutcome", field<&EscalatedOutcome::outcome_id>(1, "outcome_id"),
                                field<&EscalatedOutcome::reason>(2, "reason"));
    return t;
}

const MessageTable& ResolvedOutcome::table() {
    static const MessageTable t("ResolvedOutcome", field<&ResolvedOutcome::winner>(1, "winner"));
    return t;
}

// Each row pairs a variant index with the equal field number: index 2 is RebaseOutcome and goes
// out as field 2. Index 0 is std::monostate, the unset state, and has no row. A new outcome
// belongs at the end of the variant with a row of its own, since inserting it earlier would shift
// the later alternatives to other numbers.
const MessageTable& ResolveConflictResponse::table() {
    static const MessageTable t("ResolveConflictResponse", oneof<&ResolveConflictResponse::outcome, 1>(1, "outcome"),
                                oneof<&ResolveConflictResponse::outcome, 2>(2, "outcome"),
                                oneof<&ResolveConflictResponse::outcome, 3>(3, "outcome"),
                                oneof<&ResolveConflictResponse::outcome, 4>(4, "outcome"),
                                oneof<&ResolveConflictResponse::outcome, 5>(5, "outcome"));
    return t;
}

ResolveConflictResponse auto_merged_reply(U128 merge_episode) {
    // The inner braces follow member order: the id bytes, then an empty merged_properties list.
    // The type of the outcome selects the variant alternative, here index 1.
    return ResolveConflictResponse{AutoMergedOutcome{u128_le_bytes(merge_episode), {}}};
}

ResolveConflictResponse rebase_reply(uint64_t rebase_count) {
    return ResolveConflictResponse{RebaseOutcome{rebase_count}};
}

ResolveConflictResponse yielded_reply(U128 outcome_id) {
    return ResolveConflictResponse{YieldedOutcome{u128_le_bytes(outcome_id)}};
}

ResolveConflictResponse escalated_reply(U128 outcome_id) {
    // A string_view does not convert to std::string implicitly, so the reason is constructed
    // explicitly as the reply's own copy.
    return ResolveConflictResponse{EscalatedOutcome{u128_le_bytes(outcome_id), std::string(kEscalateToHumanReason)}};
}

}  // namespace orvanel::api

// ResolveConflict: a party settles the newest open conflict on a record through the conflict
// registry, and the outcome is announced on the change feed.
#include "api/conflict.h"
#include "api/feed.h"
#include "core/clock.h"
#include "episode/conflict_registry.h"
#include "feed/change_feed.h"
#include "handler/conflict_status.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

// The error is taken by value, so the pointer that get_if returns into its variant stays valid
// until the return.
transport::RpcStatus conflict_error_to_status(episode::ConflictError error) {
    if (auto* missing = std::get_if<episode::ConflictError::NotFound>(&error.value))
        return transport::RpcStatus::make(transport::Code::NotFound,
                                          "conflict " + std::to_string(missing->id.value) + " not found");
    return transport::RpcStatus::make(transport::Code::FailedPrecondition, error.text());
}

// Runs in a fixed order: admission, counting, session id check, search for an open conflict, one
// registry call chosen by the action, then the feed event. Each early return before the switch
// leaves the registry's conflicts as they were.
rpc::Outcome<api::ResolveConflictResponse> Handler::resolve_conflict(transport::CallContext& call,
                                                                     api::ResolveConflictRequest request) {
    using episode::EscalationTarget;
    using Resolution = episode::ConflictResolution;
    auto admitted = admit<rpc::Method::ResolveConflict>(call);
    if (!admitted) return std::move(admitted).error();
    // Counted ahead of the registry test, so a call answered Unimplemented, InvalidArgument or
    // NotFound below is still in the request count.
    admitted->count();
    // A shared_ptr copy, so the registry stays alive until this call returns.
    const std::shared_ptr<episode::ConflictRegistry> registry = deps_.conflict_registry;
    if (!registry)
        return transport::RpcStatus::make(transport::Code::Unimplemented,
                                          "resolve_conflict: ConflictRegistry not attached (call "
                                          "Handler::with_conflict_registry on boot)");
    episode::SessionId session{};
    if (!request.session_id.empty()) {
        // The copy below writes as many bytes as the request holds, so this size test is what
        // keeps it inside the fixed array.
        if (request.session_id.size() != session.size())
            return frame::invalid_argument("session_id must be 16 bytes when present");
        std::copy(request.session_id.begin(), request.session_id.end(), session.begin());
    }
    const episode::Micros now{unix_micros_now()};
    const uint64_t subject = request.subject_rid;
    const auto id = registry->any_open(subject);
    if (!id)
        return transport::RpcStatus::make(transport::Code::NotFound,
                                          "no open conflict for subject_rid " + std::to_string(subject));
    // AutoMerge hands this id to the registry; the other actions use it only outside, in the reply
    // or the event.
    const episode::EpisodeUlid outcome = episode::new_ulid();

    const U128 outcome_id = outcome;
    api::ResolveConflictResponse reply;
    std::optional<episode::ConflictError> refused;
    // The registry's answer: the reply `make` builds from it, or the refusal.
    auto settle = [&](auto done, auto make) {
        // Generic because resolve and transition need not return the same type. Exactly one of
        // `reply` and `refused` is set here, and the test after the switch relies on that.
        if (done)
            reply = make(*done);
        else
            refused = std::move(done).error();
    };
    // A value outside the enum is found only now, after the search and the ULID.
    switch (static_cast<api::ResolutionAction>(request.action)) {
        case api::ResolutionAction::AutoMerge:
            settle(registry->resolve(subject, *id, {Resolution::AutoMerge{outcome}}, now),
                   [&](const auto&) { return api::auto_merged_reply(outcome_id); });
            break;
        case api::ResolutionAction::EscalateToRebase:
            // The pair's second member carries the escalation detail, and its count goes into the
            // reply. std::get throws if the detail is not the Rebase alternative, so this depends
            // on the registry answering a Rebase target with a Rebase detail.
            settle(registry->transition(subject, *id, EscalationTarget::Rebase, {}, now), [](const auto& done) {
                return api::rebase_reply(std::get<episode::EscalationDetail::Rebase>(done.second.value).count);
            });
            break;
        case api::ResolutionAction::Yield:
            settle(registry->resolve(subject, *id, {Resolution::Yield{session}}, now),
                   [&](const auto&) { return api::yielded_reply(outcome_id); });
            break;
        case api::ResolutionAction::EscalateToHuman:
            settle(registry->transition(subject, *id, EscalationTarget::Human, std::string(api::kEscalateToHumanReason),
                                        now),
                   [&](const auto&) { return api::escalated_reply(outcome_id); });
            break;
        default:
            // Returns directly, so an unknown action neither changes the conflict nor reaches the
            // feed.
            return frame::invalid_argument("unknown ResolutionAction discriminant " + std::to_string(request.action));
    }
    // Must stay ahead of the publish, or subscribers would hear of a settlement that the registry
    // refused.
    if (refused) return conflict_error_to_status(std::move(*refused));
    // Without a feed the conflict is still settled and the caller still gets the reply. Moving
    // session_id is fine here because its bytes were copied into `session` earlier and nothing
    // reads it afterwards.
    if (const auto& feed = deps_.change_feed)
        feed->publish(api::conflict_resolved_event(std::move(request.session_id), subject, request.action, outcome_id));
    return rpc::reply(std::move(reply));
}

}  // namespace orvanel::handler

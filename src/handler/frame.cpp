/*
 * Builds the refusals behind the shared steps of a handler call: leader fence, permission and
 * fencing token. The two checks return an empty optional to let a call go on and a ready status to
 * stop it, while fence_refusal runs only once the inline gate has found a rejection. Fence and
 * token refusals are counted before their status is made; a permission refusal is not counted
 * here.
 */
#include "handler/frame.h"

#include "coord/fencing_token_check.h"
#include "core/check.h"
#include "layers/metric_hooks.h"
#include "layers/permission_table.h"

namespace orvanel::handler::frame {

namespace {

// Suspended is the fallback, so an alternative added to the variant would be counted as Suspended
// until it gets its own test.
layers::FenceRejection reason_of(const coord::FenceRejection& rejection) {
    if (std::holds_alternative<coord::TermStale>(rejection)) return layers::FenceRejection::TermStale;
    if (std::holds_alternative<coord::NoTerm>(rejection)) return layers::FenceRejection::NoTerm;
    return layers::FenceRejection::Suspended;
}

// Called only once a token has been refused, so a method missing from this switch goes unnoticed
// while its tokens pass. Add a case along with any new caller of check_fencing_token.
layers::FencingPath fencing_path(rpc::Method method) {
    switch (method) {
        case rpc::Method::CreateRecord:
            return layers::FencingPath::CreateRecord;
        case rpc::Method::RecordEpisode:
            return layers::FencingPath::RecordEpisode;
        case rpc::Method::RenewLease:
            return layers::FencingPath::RenewLease;
        default:
            ORVANEL_CHECK(false, "a method without a fencing path ran the fencing check");
    }
    return layers::FencingPath::CreateRecord;
}

}  // namespace

transport::RpcStatus fence_refusal(rpc::Method method, const coord::FenceRejection& rejection) {
    layers::count_fence_rejection(method, reason_of(rejection));
    return transport::RpcStatus::make(transport::Code::FailedPrecondition, coord::fence_rejection_text(rejection));
}

std::optional<transport::RpcStatus> check_permission(const layers::Policy* policy, rpc::Method method,
                                                     const transport::CallContext& call) {
    if (!policy || !call.principal) return std::nullopt;
    std::optional<layers::Action> action = layers::permission_action(method);
    // The empty-action test comes first because the policy call dereferences the action.
    if (!action || policy->check(*call.principal, "*", *action)) return std::nullopt;
    return transport::RpcStatus::make(transport::Code::PermissionDenied,
                                      "principal '" + call.principal->name + "' lacks permission for this operation");
}

std::optional<transport::RpcStatus> check_fencing_token(const coord::LeaseManager* leases, rpc::Method method,
                                                        uint64_t rid, uint64_t token) {
    if (!leases || token == 0) return std::nullopt;
    // An empty result means the token is accepted; otherwise it holds the text that becomes the
    // status message.
    auto refusal = coord::fencing_token_refusal(*leases, rid, token);
    if (!refusal) return std::nullopt;
    layers::count_fencing_rejected(fencing_path(method));
    return transport::RpcStatus::make(transport::Code::FailedPrecondition, std::move(*refusal));
}

}  // namespace orvanel::handler::frame

#include "handler/frame.h"

#include "coord/fencing_check.h"

namespace orvanel::handler::frame {

rpc::RpcStatus fence_refusal(rpc::Method method, const coord::FenceRejection& rejection) {
    count_fence_rejection(method, rejection);
    return rpc::RpcStatus::make(rpc::Code::FailedPrecondition, coord::fence_rejection_text(rejection));
}

std::optional<rpc::RpcStatus> check_permission(rpc::Method, Action, const rpc::CallContext&) {
    return std::nullopt;  // no policy is attached
}

std::optional<rpc::RpcStatus> check_fencing_token(const coord::LeaseManager* leases, rpc::Method method, uint64_t rid,
                                                  uint64_t token) {
    if (!leases || token == 0) return std::nullopt;
    auto refusal = coord::fencing_token_refusal(*leases, rid, token);
    if (!refusal) return std::nullopt;
    count_fencing_rejection(method);
    return rpc::RpcStatus::make(rpc::Code::FailedPrecondition, std::move(*refusal));
}

void count_request(RequestLabel) {}

// Metric hooks: the metric set is not built yet, so these count nowhere.
void count_fence_rejection(rpc::Method, const coord::FenceRejection&) {}

void count_fencing_rejection(rpc::Method) {}

void observe_create_record_duration(double) {}

void observe_query_shape(QueryShapeKind, int64_t, uint64_t, double) {}

}  // namespace orvanel::handler::frame

#include "handler/frame.h"

#include "coord/fencing_check.h"

namespace orvanel::handler::frame {

uint64_t caller_leader_term(const rpc::Metadata& metadata) {
    for (const auto& [name, value] : metadata)
        if (name == coord::kLeaderTermHeader) return coord::parse_leader_term(value);
    return 0;
}

std::optional<rpc::RpcStatus> leader_term_gate(const coord::FenceState* fence, rpc::Method method,
                                               const rpc::CallContext& call) {
    if (!fence) return std::nullopt;
    auto rejection = coord::check_fence(*fence, caller_leader_term(call.metadata));
    if (!rejection) return std::nullopt;
    count_fence_rejection(method, *rejection);
    return rpc::RpcStatus::make(rpc::Code::FailedPrecondition, coord::fence_rejection_text(*rejection));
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

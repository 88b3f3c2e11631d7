#include "handler/frame.h"

namespace orvanel::handler::frame {

std::optional<rpc::RpcStatus> leader_term_gate(rpc::Method, const rpc::CallContext&) {
    return std::nullopt;  // no fence state is attached
}

std::optional<rpc::RpcStatus> check_permission(rpc::Method, Action, const rpc::CallContext&) {
    return std::nullopt;  // no policy is attached
}

std::optional<rpc::RpcStatus> check_fencing_token(rpc::Method, uint64_t, uint64_t) {
    return std::nullopt;  // no lease manager is attached
}

void count_request(RequestLabel) {}

void observe_create_record_duration(double) {}

void observe_query_shape(QueryShapeKind, int64_t, uint64_t, double) {}

}  // namespace orvanel::handler::frame

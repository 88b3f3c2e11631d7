#include "handler/frame.h"

#include "layers/permission_table.h"

namespace orvanel::handler::frame {

std::optional<rpc::RpcStatus> leader_term_gate(rpc::Method, const rpc::CallContext&) {
    return std::nullopt;  // no fence state is attached
}

std::optional<rpc::RpcStatus> check_permission(const layers::Policy* policy, rpc::Method method,
                                               const rpc::CallContext& call) {
    if (!policy || !call.principal) return std::nullopt;
    std::optional<layers::Action> action = layers::permission_action(method);
    if (!action || policy->check(*call.principal, "*", *action)) return std::nullopt;
    return rpc::RpcStatus::make(rpc::Code::PermissionDenied,
                                "principal '" + call.principal->name + "' lacks permission for this operation");
}

std::optional<rpc::RpcStatus> check_fencing_token(rpc::Method, uint64_t, uint64_t) {
    return std::nullopt;  // no lease manager is attached
}

}  // namespace orvanel::handler::frame

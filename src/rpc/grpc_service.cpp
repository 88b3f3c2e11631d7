#include "rpc/grpc_service.h"

#include "rpc/grpc_status.h"
#include "rpc/call_reactor.h"

namespace orvanel::rpc {

grpc::ServerGenericBidiReactor* GrpcService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    auto call = std::make_shared<CallContext>();
    call->path = std::string(strip_query(ctx->method()));
    call->metadata = request_metadata(*ctx);
    RpcStatus unimplemented = RpcStatus::make(Code::Unimplemented, "");
    if (!under_service_prefix(call->path)) return make_status_reactor(*this, ctx, unimplemented);
    // Under the prefix the interceptor runs before the method is looked up, for every path.
    if (auto refusal = dispatcher_->intercept(*call)) return make_status_reactor(*this, ctx, *refusal);
    auto method = match_path(call->path);
    if (!method) return make_status_reactor(*this, ctx, unimplemented);
    return make_call_reactor(*this, ctx, *method, std::move(call));
}

}  // namespace orvanel::rpc

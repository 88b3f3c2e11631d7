#include "rpc/grpc_service.h"

#include "rpc/grpc_status.h"
#include "rpc/call_reactor.h"

namespace orvanel::rpc {

grpc::ServerGenericBidiReactor* GrpcService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    auto call = std::make_shared<CallContext>();
    call->path = std::string(strip_query(ctx->method()));
    call->metadata = request_metadata(*ctx);
    // The interceptor runs before the path is examined, for every path.
    if (auto refusal = dispatcher_->intercept(*call)) return make_status_reactor(*this, ctx, *refusal);
    auto method = match_path(call->path);
    if (!method) return make_status_reactor(*this, ctx, RpcStatus::make(Code::Unimplemented, ""));
    return make_call_reactor(*this, ctx, *method, std::move(call));
}

}  // namespace orvanel::rpc

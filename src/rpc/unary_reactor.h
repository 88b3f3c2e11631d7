// The reactor of a unary call: read exactly one request (draining and checking any further
// ones), run the operation off the callback thread, then write the reply or the status.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/grpc_service.h"

namespace orvanel::rpc {

grpc::ServerGenericBidiReactor* make_unary_reactor(GrpcService& service,
                                                   grpc::GenericCallbackServerContext* ctx, Method method,
                                                   std::shared_ptr<CallContext> call);
// A reactor that answers at once with `status` (refusals, unmatched paths).
grpc::ServerGenericBidiReactor* make_status_reactor(GrpcService& service,
                                                    grpc::GenericCallbackServerContext* ctx, RpcStatus status);

}  // namespace orvanel::rpc

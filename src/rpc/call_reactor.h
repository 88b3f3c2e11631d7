// One reactor per call, for every call kind: it pumps request messages (one read in flight,
// paced by the handler) and reply messages (one write in flight, paced by the client).
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/grpc_service.h"

namespace orvanel::rpc {

grpc::ServerGenericBidiReactor* make_call_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                  Method method, std::shared_ptr<CallContext> call);
// A reactor that answers at once with `status` (refusals, unmatched paths).
grpc::ServerGenericBidiReactor* make_status_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                    RpcStatus status);

}  // namespace orvanel::rpc

// Every operation of the service answers Unimplemented, naming its method, until the Handler
// serves it: a client learns which call is missing instead of a bare "not implemented".
#pragma once

#include <string_view>

#include "rpc/service.h"

namespace orvanel::handler {

// "<Method> is not served by this server yet"
rpc::RpcStatus unserved(std::string_view method);

class UnservedMethods : public rpc::Service {
public:
#define ORVANEL_UNSERVED_Unary(M, op, Req, Rep) \
    rpc::Outcome<Rep> op(rpc::CallContext&, Req) override { return unserved(#M); }
#define ORVANEL_UNSERVED_ServerStreaming(M, op, Req, Rep) \
    rpc::StreamOutcome op(rpc::CallContext&, Req) override { return unserved(#M); }
#define ORVANEL_UNSERVED_ClientStreaming(M, op, Req, Rep) \
    rt::Async<rpc::Outcome<Rep>> op(rpc::CallContext&, rpc::TypedRequestStream<Req>) override { \
        co_return unserved(#M);                                                                   \
    }
#define ORVANEL_UNSERVED_Bidirectional(M, op, Req, Rep) \
    rpc::StreamOutcome op(rpc::CallContext&, rpc::TypedRequestStream<Req>) override { return unserved(#M); }
#define ORVANEL_UNSERVED(M, op, Req, Rep, Kind, Lane) ORVANEL_UNSERVED_##Kind(M, op, Req, Rep)
    ORVANEL_SERVICE_METHODS(ORVANEL_UNSERVED)
#undef ORVANEL_UNSERVED
#undef ORVANEL_UNSERVED_Unary
#undef ORVANEL_UNSERVED_ServerStreaming
#undef ORVANEL_UNSERVED_ClientStreaming
#undef ORVANEL_UNSERVED_Bidirectional
};

}  // namespace orvanel::handler

// A Service whose every operation answers Unimplemented; tests override the few they drive.
#pragma once

#include "rpc/service.h"

namespace orvanel::testing {

// The overrides are generated from the service's method list, so a method added there gets its
// stub here without an edit.
class StubService : public rpc::Service {
public:
#define ORVANEL_STUB_Unary(op, Req, Rep)                          \
    rpc::Outcome<Rep> op(transport::CallContext&, Req) override { \
        return unimplemented();                                   \
    }
#define ORVANEL_STUB_ServerStreaming(op, Req, Rep)                       \
    transport::StreamOutcome op(transport::CallContext&, Req) override { \
        return unimplemented();                                          \
    }
// The body is a coroutine because of co_return, so the outcome reaches the caller through the
// rt::Async.
#define ORVANEL_STUB_ClientStreaming(op, Req, Rep)                                                    \
    rt::Async<rpc::Outcome<Rep>> op(transport::CallContext&, rpc::TypedRequestStream<Req>) override { \
        co_return unimplemented();                                                                    \
    }
#define ORVANEL_STUB_Bidirectional(op, Req, Rep)                                                  \
    transport::StreamOutcome op(transport::CallContext&, rpc::TypedRequestStream<Req>) override { \
        return unimplemented();                                                                   \
    }
// Pastes the row's Kind onto the macro name: a row of kind Unary expands to ORVANEL_STUB_Unary(op,
// Req, Rep). A new kind needs a macro of its own above.
#define ORVANEL_STUB(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_STUB_##Kind(op, Req, Rep)
    ORVANEL_SERVICE_METHODS(ORVANEL_STUB)
#undef ORVANEL_STUB
#undef ORVANEL_STUB_Unary
#undef ORVANEL_STUB_ServerStreaming
#undef ORVANEL_STUB_ClientStreaming
#undef ORVANEL_STUB_Bidirectional

protected:
    // Protected and static, so a derived test service can return the same status from its own
    // overrides.
    static transport::RpcStatus unimplemented() {
        return transport::RpcStatus::make(transport::Code::Unimplemented, "not implemented");
    }
};

}  // namespace orvanel::testing

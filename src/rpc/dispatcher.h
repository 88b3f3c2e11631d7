// What the gRPC transport needs from the layers above it: the interceptor, request decoding
// and the handler operations. The transport deals in bytes; everything typed lives above.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rpc/dispatcher_types.h"
#include "rpc/method_table.h"
#include "rpc/streams.h"

namespace orvanel::rpc {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    // Runs before the path is looked at; a status refuses the call. Must not block.
    virtual std::optional<RpcStatus> intercept(CallContext& call) = 0;
    // Decodes one request message of `method`; a failure is the status to answer with.
    virtual Decoded decode(Method method, std::span<const uint8_t> bytes) = 0;
    // Runs a unary operation; `done` is called exactly once, from any thread. Must not block
    // the caller: engine work belongs on the worker pool.
    virtual void call_unary(Method method, std::shared_ptr<CallContext> call, std::unique_ptr<DecodedMessage> request,
                            std::function<void(UnaryOutcome)> done) = 0;
    // Server-streaming: one request; `done` hands over the reply stream, or a status.
    virtual void call_server_stream(Method method, std::shared_ptr<CallContext> call,
                                    std::unique_ptr<DecodedMessage> request,
                                    std::function<void(StreamOutcome)> done) = 0;
    // Client-streaming: the operation reads `requests` to its end, then replies once.
    virtual void call_client_stream(Method method, std::shared_ptr<CallContext> call, RequestStream requests,
                                    std::function<void(UnaryOutcome)> done) = 0;
    // Bidirectional: `done` hands over the reply stream as soon as the operation's worker runs.
    virtual void call_bidi(Method method, std::shared_ptr<CallContext> call, RequestStream requests,
                           std::function<void(StreamOutcome)> done) = 0;
};

}  // namespace orvanel::rpc

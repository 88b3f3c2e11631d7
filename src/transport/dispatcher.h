// What the gRPC transport needs from the layers above it: the paths it serves, their routes,
// the interceptor, request decoding and the operations. The transport deals in bytes and
// routes; everything typed, and what a route stands for, lives above.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "transport/dispatcher_types.h"
#include "transport/route.h"
#include "transport/streams.h"

namespace orvanel::transport {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    // Whether `path` is addressed to what this dispatcher serves at all: other paths are
    // Unimplemented before anything runs, the interceptor included.
    virtual bool serves(std::string_view path) const = 0;
    // Runs before the path is routed; a status refuses the call. Must not block.
    virtual std::optional<RpcStatus> intercept(CallContext& call) = 0;
    // The route of an exact path (any query already stripped); none: Unimplemented.
    virtual std::optional<Route> route(std::string_view path) const = 0;
    // Decodes one request message of `route`; a failure is the status to answer with.
    virtual Decoded decode(Route route, std::span<const uint8_t> bytes) = 0;
    // Runs a unary operation; `done` is called exactly once, from any thread. Must not block
    // the caller: engine work belongs on the worker pool.
    virtual void call_unary(Route route, std::shared_ptr<CallContext> call, std::unique_ptr<DecodedMessage> request,
                            std::function<void(UnaryOutcome)> done) = 0;
    // Server-streaming: one request; `done` hands over the reply stream, or a status.
    virtual void call_server_stream(Route route, std::shared_ptr<CallContext> call,
                                    std::unique_ptr<DecodedMessage> request,
                                    std::function<void(StreamOutcome)> done) = 0;
    // Client-streaming: the operation reads `requests` to its end, then replies once.
    virtual void call_client_stream(Route route, std::shared_ptr<CallContext> call, RequestStream requests,
                                    std::function<void(UnaryOutcome)> done) = 0;
    // Bidirectional: `done` hands over the reply stream as soon as the operation's worker runs.
    virtual void call_bidi(Route route, std::shared_ptr<CallContext> call, RequestStream requests,
                           std::function<void(StreamOutcome)> done) = 0;
};

}  // namespace orvanel::transport

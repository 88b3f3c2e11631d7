// What the gRPC transport needs from the layers above it: the interceptor, request decoding
// and the handler operations. The transport deals in bytes; everything typed lives above.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rpc/method_table.h"
#include "rpc/status.h"

namespace orvanel::rpc {

// Per-call state that travels from the interceptor to the handler operation.
struct CallContext {
    std::string path;
    Metadata metadata;  // request headers (lower-case names), in arrival order
    std::any principal;  // set by the interceptor
};

// A decoded request message; its concrete type is known only to the dispatcher.
struct DecodedMessage {
    virtual ~DecodedMessage() = default;
};
using Decoded = std::variant<std::unique_ptr<DecodedMessage>, RpcStatus>;

struct UnaryReply {
    Metadata metadata;
    std::vector<uint8_t> message;  // encoded reply message
};
using UnaryOutcome = std::variant<UnaryReply, RpcStatus>;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    // Runs before the path is looked at; a status refuses the call. Must not block.
    virtual std::optional<RpcStatus> intercept(CallContext& call) = 0;
    // Decodes one request message of `method`; a failure is the status to answer with.
    virtual Decoded decode(Method method, std::span<const uint8_t> bytes) = 0;
    // Runs a unary operation; `done` is called exactly once, from any thread. Must not block
    // the caller: engine work belongs on the worker pool.
    virtual void call_unary(Method method, std::shared_ptr<CallContext> call,
                            std::unique_ptr<DecodedMessage> request,
                            std::function<void(UnaryOutcome)> done) = 0;
};

}  // namespace orvanel::rpc

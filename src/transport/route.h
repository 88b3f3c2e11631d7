// What the transport knows of a call's target: the dispatcher's own key for it, how its
// messages flow and whether its reply stream ends by itself. Paths and keys mean nothing here.
#pragma once

#include <cstdint>

namespace orvanel::transport {

enum class CallKind : uint8_t { Unary, ServerStreaming, ClientStreaming, Bidirectional };

struct Route {
    uint32_t id = 0;  // opaque to the transport: handed back to the dispatcher with each request
    CallKind kind = CallKind::Unary;
    // The reply stream never ends by itself (a subscription): a stopping server ends it with
    // Unavailable, where a finite stream is left to finish.
    bool endless = false;
};

}  // namespace orvanel::transport

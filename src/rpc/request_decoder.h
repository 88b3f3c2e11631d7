// Binds every method to the decoder of its request message (or stream item), so a call's
// bytes become a typed request or the Internal status that carries the decoder's text.
#pragma once

#include <span>

#include "api/messages.h"
#include "rpc/dispatcher_types.h"
#include "rpc/method_table.h"

namespace orvanel::rpc {

template <typename M>
struct DecodedRequest final : DecodedMessage {
    explicit DecodedRequest(M m) : message(std::move(m)) {}
    M message;
};

// The decoded messages of a request of `bytes` hold at most this much memory, which is what a
// decode must be able to take before it starts.
size_t decode_memory_bound(size_t bytes);

// The request of `method` decoded from exactly these bytes.
Decoded decode_request(Method method, std::span<const uint8_t> bytes);

// The typed message inside a decoded request of a method whose request type is M.
template <typename M>
M& request_as(DecodedMessage& decoded) {
    return static_cast<DecodedRequest<M>&>(decoded).message;
}

}  // namespace orvanel::rpc

// Binds every method to the decoder of its request message (or stream item), so a call's
// bytes become a typed request or the Internal status that carries the decoder's text.
#pragma once

#include <span>

#include "api/messages.h"
#include "rpc/method_table.h"
#include "transport/dispatcher_types.h"

namespace orvanel::rpc {

template <typename M>
struct DecodedRequest final : transport::DecodedMessage {
    explicit DecodedRequest(M m) : message(std::move(m)) {}
    M message;
};

// One message of type M decoded from exactly these bytes, with its encoded size and what it
// holds in memory noted (its share of the budget is for the caller to take).
template <typename M>
transport::Decoded decode_as(std::span<const uint8_t> bytes) {
    uint64_t decoded_size = 0;
    auto r = api::decode_request<M>(bytes, &decoded_size);
    if (!r) return transport::RpcStatus::make(transport::Code::Internal, r.error().text());
    auto decoded = std::make_unique<DecodedRequest<M>>(std::move(*r));
    decoded->encoded_size = bytes.size();
    decoded->memory_size = sizeof(DecodedRequest<M>) + decoded_size;
    return std::unique_ptr<transport::DecodedMessage>(std::move(decoded));
}

// What the decoded request of `method` from `bytes` holds at most, which is what its decode must
// be able to take before it starts: where the bytes can be measured (`measured`), its message's
// block and what its fields allocate (wire::decoded_heap_bytes), which it then holds; else the
// most any decode of so many bytes may take (the decode budget beside the largest message).
struct DecodeBound {
    size_t bytes = 0;
    bool measured = false;
};
DecodeBound decode_memory_bound(Method method, std::span<const uint8_t> bytes);

// The request of `method` decoded from exactly these bytes.
transport::Decoded decode_request(Method method, std::span<const uint8_t> bytes);

// The typed message inside a decoded request of a method whose request type is M.
template <typename M>
M& request_as(transport::DecodedMessage& decoded) {
    return static_cast<DecodedRequest<M>&>(decoded).message;
}

}  // namespace orvanel::rpc

/*
 * Decodes a request, or bounds the memory its decode may take, by calling through a table of
 * function pointers indexed by Method. Both tables come from the list that generates the enum, so
 * their order matches it. The bound is meant to be asked for first, with the same bytes.
 */
#include "rpc/request_decoder.h"

#include <algorithm>
#include <array>

#include "api/messages.h"
#include "core/huge_page_allocator.h"

namespace orvanel::rpc {

namespace {

using DecodeFn = transport::Decoded (*)(std::span<const uint8_t>);
using BoundFn = DecodeBound (*)(std::span<const uint8_t>);

// One decoder per method, in Method order; methods that share a message share its decoder.
constexpr std::array<DecodeFn, kMethodCount> kDecoders = {
#define ORVANEL_DECODER(M, op, Req, Rep, Kind, Lane, Gate, End) &decode_as<Req>,
    ORVANEL_SERVICE_METHODS(ORVANEL_DECODER)
#undef ORVANEL_DECODER
};

constexpr size_t kLargestDecodedRequest = std::max({
#define ORVANEL_DECODED_SIZE(M, op, Req, Rep, Kind, Lane, Gate, End) sizeof(DecodedRequest<Req>),
    ORVANEL_SERVICE_METHODS(ORVANEL_DECODED_SIZE)
#undef ORVANEL_DECODED_SIZE
});

template <typename M>
DecodeBound bound_as(std::span<const uint8_t> bytes) {
    // The budget depends only on the encoded size, and also caps the measuring.
    const uint64_t budget = wire::decode_budget(bytes.size());
    if (auto fields = wire::decoded_heap_bytes(M::table(), bytes, budget))
        return {heap_block_bytes(sizeof(DecodedRequest<M>)) + *fields, true};
    // Not measurable: assume the largest request object of any method plus the whole budget, so
    // 200 and 1000 bytes would give 1200.
    return {kLargestDecodedRequest + budget, false};
}

constexpr std::array<BoundFn, kMethodCount> kBounds = {
#define ORVANEL_BOUND(M, op, Req, Rep, Kind, Lane, Gate, End) &bound_as<Req>,
    ORVANEL_SERVICE_METHODS(ORVANEL_BOUND)
#undef ORVANEL_BOUND
};

}  // namespace

// The index is unchecked, here and in decode_request: method must be a real enumerator.
DecodeBound decode_memory_bound(Method method, std::span<const uint8_t> bytes) {
    return kBounds[static_cast<size_t>(method)](bytes);
}

transport::Decoded decode_request(Method method, std::span<const uint8_t> bytes) {
    return kDecoders[static_cast<size_t>(method)](bytes);
}

}  // namespace orvanel::rpc

#include "rpc/request_decoder.h"

#include <algorithm>
#include <array>

#include "api/messages.h"

namespace orvanel::rpc {

namespace {

using DecodeFn = transport::Decoded (*)(std::span<const uint8_t>);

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

}  // namespace

size_t decode_memory_bound(size_t bytes) {
    return kLargestDecodedRequest + wire::decode_budget(bytes);
}

transport::Decoded decode_request(Method method, std::span<const uint8_t> bytes) {
    return kDecoders[static_cast<size_t>(method)](bytes);
}

}  // namespace orvanel::rpc

#include "rpc/request_decoder.h"

#include <array>

#include "api/requests.h"

namespace orvanel::rpc {

namespace {

using DecodeFn = Decoded (*)(std::span<const uint8_t>);

template <typename M>
Decoded decode_as(std::span<const uint8_t> bytes) {
    auto r = api::decode_request<M>(bytes);
    if (!r) return RpcStatus::make(Code::Internal, r.error().text());
    auto decoded = std::make_unique<DecodedRequest<M>>(std::move(*r));
    decoded->encoded_size = bytes.size();
    return std::unique_ptr<DecodedMessage>(std::move(decoded));
}

// One decoder per method, in Method order; methods that share a message share its decoder.
constexpr std::array<DecodeFn, kMethodCount> kDecoders = {
#define ORVANEL_DECODER(M, op, Req, Rep, Kind, Lane) &decode_as<Req>,
    ORVANEL_SERVICE_METHODS(ORVANEL_DECODER)
#undef ORVANEL_DECODER
};

}  // namespace

Decoded decode_request(Method method, std::span<const uint8_t> bytes) {
    return kDecoders[static_cast<size_t>(method)](bytes);
}

}  // namespace orvanel::rpc

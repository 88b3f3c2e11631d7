#include "rpc/request_decoder.h"

#include <array>

#include "core/check.h"

namespace orvanel::rpc {

namespace {

using DecodeFn = Decoded (*)(std::span<const uint8_t>);

template <typename M>
Decoded decode_as(std::span<const uint8_t> bytes) {
    auto r = api::decode_request<M>(bytes);
    if (!r) return RpcStatus::make(Code::Internal, r.error().text());
    return std::unique_ptr<DecodedMessage>(std::make_unique<DecodedRequest<M>>(std::move(*r)));
}

const std::array<DecodeFn, kMethodCount>& decoders() {
    static const std::array<DecodeFn, kMethodCount> table = [] {
        std::array<DecodeFn, kMethodCount> t{};
        for (const auto& info : method_table()) {
            bool found = api::with_request_type(
                info.request, [&]<typename M>() { t[static_cast<size_t>(info.method)] = &decode_as<M>; });
            ORVANEL_CHECK(found, "a method's request message has no decoder");
        }
        return t;
    }();
    return table;
}

}  // namespace

Decoded decode_request(Method method, std::span<const uint8_t> bytes) {
    return decoders()[static_cast<size_t>(method)](bytes);
}

}  // namespace orvanel::rpc

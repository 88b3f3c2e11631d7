// Request streams as the transport hands them to a handler: the messages queued in order,
// then the end, a status, or a cancel; each message decoded from its encoding, so that it
// carries its encoded size and what it holds decoded.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "rpc/request_decoder.h"
#include "rpc/service.h"
#include "wire/codec.h"

namespace orvanel::testing {

struct Cancelled {};
// How the stream ends after its messages: the half-close, an error item, or a cancel.
using Ending = std::variant<std::monostate, transport::RpcStatus, Cancelled>;

template <typename M>
struct FedStream {
    transport::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<rpc::TypedRequestStream<M>> stream;
    rpc::TypedRequestStream<M> take() { return std::move(*stream); }
    // The caller cancels from now on (also past the end of the stream).
    void cancel_now() { cancel->store(true); }
};

template <typename M>
FedStream<M> feed(std::vector<M> messages, Ending ending = {}) {
    FedStream<M> out;
    auto [tx, rx] = rt::bounded_channel<transport::RequestItem>(messages.size() + 1);
    for (const M& m : messages) {
        auto decoded = rpc::decode_as<M>(wire::encode(m));
        tx.try_send(std::move(std::get<std::unique_ptr<transport::DecodedMessage>>(decoded)));
    }
    if (auto* status = std::get_if<transport::RpcStatus>(&ending)) tx.try_send(*status);
    if (std::holds_alternative<Cancelled>(ending)) out.cancel_now();
    out.stream.emplace(transport::RequestStream(std::move(rx), out.cancel));
    return out;
}

}  // namespace orvanel::testing

#include "rpc/streams.h"

namespace orvanel::rpc {

RequestItem RequestStream::next() {
    if (ended_) return StreamEnd{};
    if (cancelled()) {
        ended_ = true;
        return StreamCancelled{};
    }
    auto item = rx_.recv();
    if (!item || cancelled()) {
        ended_ = true;
        if (cancelled()) return StreamCancelled{};
        return StreamEnd{};
    }
    if (!std::holds_alternative<std::unique_ptr<DecodedMessage>>(*item)) ended_ = true;
    return std::move(*item);
}

}  // namespace orvanel::rpc

#include "rpc/streams.h"

namespace orvanel::rpc {

RequestItem RequestStream::next() {
    if (ended_) return StreamEnd{};
    auto item = rx_.recv();
    if (!item) {
        ended_ = true;
        return StreamEnd{};
    }
    if (!std::holds_alternative<std::unique_ptr<DecodedMessage>>(*item)) ended_ = true;
    return std::move(*item);
}

}  // namespace orvanel::rpc

#include "rpc/streams.h"

namespace orvanel::rpc {

RequestItem RequestStream::next() {
    if (ended_) return StreamEnd{};
    if (cancelled()) {
        ended_ = true;
        return StreamCancelled{};
    }
    // Everything queued is taken at once: one wake-up per batch, not per item.
    if (taken_.empty() && (rx_.recv_all(taken_) != rt::RecvStatus::Item || cancelled())) {
        ended_ = true;
        if (cancelled()) return StreamCancelled{};
        return StreamEnd{};
    }
    RequestItem item = std::move(taken_.front());
    taken_.pop_front();
    if (!std::holds_alternative<std::unique_ptr<DecodedMessage>>(item)) ended_ = true;
    return item;
}

}  // namespace orvanel::rpc

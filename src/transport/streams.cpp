/*
 * Serves a handler its request items from a local batch, going back to the channel only when that
 * is empty; once ended_ is set, every later take yields StreamEnd.
 */
#include "transport/streams.h"

namespace orvanel::transport {

// Everything queued is taken at once: one wake-up per batch, not per item.
bool RequestStream::poll() {
    if (ended_ || cancelled() || !taken_.empty()) return true;
    // Any answer but Empty is ready, even with nothing taken: take() then reports the end.
    const bool ready = rx_.try_recv_all(taken_) != rt::RecvStatus::Empty;
    count_taken();
    return ready;
}

RequestItem RequestStream::take() {
    if (ended_) return StreamEnd{};
    if (cancelled()) {
        // The cancel is reported once, ahead of items still in the batch.
        ended_ = true;
        return StreamCancelled{};
    }
    if (taken_.empty() && rx_.try_recv_all(taken_) != rt::RecvStatus::Item) {
        ended_ = true;
        return StreamEnd{};
    }
    RequestItem item = std::move(taken_.front());
    taken_.pop_front();
    count_taken();
    if (!std::holds_alternative<std::unique_ptr<DecodedMessage>>(item)) ended_ = true;
    return item;
}

RequestItem RequestStream::next() {
    if (!ended_ && !cancelled() && taken_.empty()) {
        rx_.recv_all(taken_);
        count_taken();
    }
    return take();
}

}  // namespace orvanel::transport

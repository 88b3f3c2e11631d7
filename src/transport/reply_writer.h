// The reply side of one call once its head is out: the message or stream its operation answered
// with, framed into chunks that DATA frames carry, and the status that ends the body. Lives on
// its call's strand.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rt/channel.h"
#include "transport/status.h"
#include "transport/streams.h"

namespace orvanel::transport {

class ReplyWriter {
public:
    // What the body does next, once the chunk in hand has been sent.
    struct Step {
        enum Kind { Framed, Waiting, End } kind;
        RpcStatus status;  // End: the status of the trailers
    };

    void set_message(std::vector<uint8_t> message) { message_ = std::move(message); }
    void set_stream(rt::Receiver<ReplyItem> items) { items_ = std::move(items); }
    // The body ends with `status` after what is already framed.
    void end_with(RpcStatus status) { end_ = std::move(status); }
    bool ending() const { return end_.has_value(); }
    // Lets the reply stream go unread: its producer stops.
    void drop_stream();
    // Reply bytes or the trailers after them wait to be sent.
    bool ready() const;

    // Bytes of the chunk in hand not sent yet.
    size_t unsent() const { return chunk_.size() - sent_; }
    // With the chunk in hand sent: frames what is ready into the next one (Framed), or finds
    // nothing ready yet (Waiting: arm() wakes the stream when there is), or ends the body.
    Step next();
    void arm(rt::Task wake) { items_->on_ready(std::move(wake)); }
    // Appends `length` unsent bytes of the chunk to `out`.
    void write(std::vector<uint8_t>& out, size_t length);

private:
    Step end(RpcStatus status);

    std::vector<uint8_t> chunk_;
    size_t sent_ = 0;
    std::optional<std::vector<uint8_t>> message_;  // a unary reply, until framed
    std::optional<rt::Receiver<ReplyItem>> items_;
    // Taken from `items_` in one go and framed in the same ask (kept to reuse its storage).
    std::deque<ReplyItem> taken_;
    std::optional<RpcStatus> end_;
};

}  // namespace orvanel::transport

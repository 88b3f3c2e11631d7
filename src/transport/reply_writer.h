// The reply side of one call once its head is out: the message or stream its operation answered
// with, framed into chunks that DATA frames carry, and the status that ends the body, framed into
// the trailers. It is the session's data source for the body; its call decides when the body may
// go and what ends it. Lives on its call's strand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rt/channel.h"
#include "transport/status.h"
#include "transport/streams.h"

namespace orvanel::transport {

class ReplyWriter {
public:
    // What its call does as the body goes: `sent` runs as each DATA frame's bytes go out, `ended`
    // with the trailers' fields as the body ends (the call's reply is final then), and `wake` makes
    // the task that resumes the stream once its producer has items ready.
    struct Call {
        std::function<void()> sent;
        std::function<void(const Metadata&)> ended;
        std::function<rt::Task()> wake;
    };

    // A unary reply, charged to `memory` until it is sent; false, keeping nothing, where there
    // is no room for it.
    bool set_message(std::vector<uint8_t> message, RequestMemory& memory);
    // A reply stream; `refusal` ends it if its producer's charge is refused.
    void set_stream(ReplyStream stream, RpcStatus refusal) {
        items_ = std::move(stream.items);
        taken_.emplace();
        charge_ = std::move(stream.charge);
        refusal_ = std::move(refusal);
    }
    // The body ends with `status` after what is already framed.
    void end_with(RpcStatus status) { end_ = std::move(status); }
    bool ending() const { return end_.has_value(); }
    // Lets the reply stream go unread: its producer stops.
    void drop_stream();
    // Reply bytes or the trailers after them wait to be sent.
    bool ready() const;
    // The request memory charged for reply bytes made and not sent yet (the producer's and
    // those in hand), and all of it given back (the call ends: nothing more is sent): how much.
    size_t charged() const { return held_.bytes() + (charge_ ? charge_->bytes() : 0); }
    size_t give_up_charge();
    // Its call has counted that charge where the reclaim looks (ReplyCharge::counted).
    void counted() {
        if (charge_) charge_->counted();
    }
    // Its stream's producer waits for free room to make more.
    bool waits_for_room() const { return items_ && charge_ && charge_->waiting(); }
    // Takes the room its waiting producer wants from `memory` (spare, else promised past it: its
    // client reads, so it has work) and grants it (see ReplyCharge); false where there is none.
    bool grant_room(RequestMemory& memory);
    // `fn` runs (on any thread) when its producer begins to wait for room.
    void on_room_wait(std::move_only_function<void()> fn) {
        if (charge_) charge_->on_wait(std::move(fn));
    }

    // The head is submitted with the writer as the body's data source: the session reads the
    // body (read, write) until it ends, or the call gives it up (close: its reset is on its way).
    void open(Call call) {
        call_ = std::move(call);
        open_ = true;
    }
    void close() { open_ = false; }
    // Wakes the stream once its producer has items ready.
    void arm() { items_->on_ready(call_.wake()); }
    // How many bytes of the chunk in hand (at most `length`) the next DATA frame carries, once
    // the chunk is sent framing the next; none ready: deferred, the stream woken once there are;
    // the body's end: none, and its status goes in the trailers (Call::ended).
    ssize_t read(size_t length, uint32_t* data_flags);
    // Appends `length` unsent bytes of the chunk to `out`.
    void write(std::vector<uint8_t>& out, size_t length);
    // Reply bytes sent so far.
    uint64_t sent() const { return sent_total_; }
    // At a look for idle calls: reply bytes ready that found no way out since the last look
    // (`still`: nothing of the call moved) are stalled until bytes go out.
    void look(bool still) { stalled_ = still && ready(); }
    bool stalled() const { return stalled_; }

private:
    // What the body does next, once the chunk in hand has been sent.
    struct Step {
        enum Kind { Framed, Waiting, End } kind;
        RpcStatus status;  // End: the status of the trailers
    };
    // Bytes of the chunk in hand not sent yet.
    size_t unsent() const { return chunk_.size() - sent_; }
    // With the chunk in hand sent: frames what is ready into the next one (Framed), or finds
    // nothing ready yet (Waiting), or ends the body.
    Step next();
    Step end(RpcStatus status);

    std::vector<uint8_t> chunk_;
    size_t sent_ = 0;
    // The charge of a unary message, until it is sent.
    RequestMemory::Hold held_;
    // A stream's, and how much of it the items in hand make up (reply_item_charge).
    std::shared_ptr<ReplyCharge> charge_;
    size_t in_hand_ = 0;
    RpcStatus refusal_;
    std::optional<std::vector<uint8_t>> message_;  // a unary reply, until framed
    std::optional<rt::Receiver<ReplyItem>> items_;
    // Taken from `items_` in one go and framed in the same ask (kept to reuse its storage); made
    // with the stream: an empty deque allocates, and most calls answer with one message or none.
    std::optional<std::deque<ReplyItem>> taken_;
    std::optional<RpcStatus> end_;
    Call call_;
    bool open_ = false;
    uint64_t sent_total_ = 0;
    bool stalled_ = false;
};

}  // namespace orvanel::transport

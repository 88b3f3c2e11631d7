#include "handler/reply_stream.h"

#include <atomic>
#include <memory>

#include "rt/channel.h"

namespace orvanel::handler {
namespace {

// Owns the source and the sender until the source runs dry or the reader goes away. While the
// channel is full the only reference to it is the wake-up callback held by the channel.
class Producer : public std::enable_shared_from_this<Producer> {
public:
    Producer(ReplySource next, rt::Sender<transport::ReplyItem> tx, std::shared_ptr<transport::ReplyCharge> charge)
        : next_(std::move(next)), tx_(std::move(tx)), charge_(std::move(charge)) {}

    // Sends until the channel is full, closed or the source is dry. At most one fill runs at a
    // time: a fill only ever starts from the single wake-up it registered.
    void fill() {
        for (;;) {
            if (!pending_) {
                pending_ = next_();
                if (!pending_ || !charge_->add(transport::reply_message(*pending_).size())) return finish();
            }
            switch (tx_.try_send(std::move(*pending_))) {
                case rt::SendStatus::Sent:
                    pending_.reset();
                    continue;
                case rt::SendStatus::Closed:
                    return finish();
                case rt::SendStatus::Full:
                    if (park()) return;
                    continue;  // room came while parking: keep going on this thread
            }
        }
    }

private:
    // Asks to be woken when room frees up. True when the wake-up will call fill() later; false
    // when it fired before registration finished (on this thread or another) and left the
    // work to us, which keeps the stack flat when a fast reader frees room at once.
    bool park() {
        parking_.store(true, std::memory_order_release);
        tx_.on_space([self = shared_from_this()] {
            if (self->parking_.exchange(false, std::memory_order_acq_rel)) return;
            self->fill();
        });
        return parking_.exchange(false, std::memory_order_acq_rel);
    }

    // Releases what the stream held; dropping the sender ends the stream for the reader.
    void finish() {
        pending_.reset();
        next_ = nullptr;
        tx_.close();
    }

    ReplySource next_;
    rt::Sender<transport::ReplyItem> tx_;
    std::shared_ptr<transport::ReplyCharge> charge_;
    std::optional<transport::ReplyItem> pending_;  // converted, waiting for room
    std::atomic<bool> parking_{false};
};

// Woken once: by spare room or by the reader going, whichever comes first.
class WakeOnce {
public:
    explicit WakeOnce(rt::Task wake) : wake_(std::move(wake)) {}
    void operator()() {
        if (!fired_.exchange(true, std::memory_order_acq_rel)) wake_();
    }

private:
    rt::Task wake_;
    std::atomic<bool> fired_{false};
};

// `bytes` of spare room for the next chunk, waiting for them without a thread (taken as a
// stream's charge is, or granted by its call), and nothing once the reader is gone. While it
// waits, the stream's charge says so: its call holds nothing else for it.
rt::Async<std::optional<RequestMemory::Hold>> spare_room(size_t bytes, rt::Sender<transport::ReplyItem>& tx,
                                                         transport::ReplyCharge& charge,
                                                         const rt::Scheduler* resume_on) {
    RequestMemory& memory = RequestMemory::process();
    std::shared_ptr<RequestMemory::SpareRoomWait> wait;
    for (;;) {
        if (tx.is_closed()) break;
        if (auto room = charge.take_granted()) co_return room;
        if (auto room = memory.take_spare(bytes)) {
            charge.set_waiting(0);
            co_return room;
        }
        co_await rt::Parked(
            [&](rt::Task wake) {
                auto once = std::make_shared<WakeOnce>(std::move(wake));
                wait = memory.wait_spare(bytes, [once] { (*once)(); });
                tx.on_closed([once] { (*once)(); });
                charge.set_waiting(bytes, [once] { (*once)(); });
            },
            resume_on);
        wait.reset();
    }
    charge.set_waiting(0);
    co_return std::nullopt;
}

// `chunk`: the first chunk, read already (in `room`, when given); nothing to read it here.
// `chunk_room`: the room each chunk read here is read into, taken before it (none: each is
// charged once read).
rt::Detached produce_chunks(std::optional<std::vector<transport::ReplyItem>> chunk, RequestMemory::Hold room,
                            ChunkSource next, rt::Sender<transport::ReplyItem> tx,
                            std::shared_ptr<transport::ReplyCharge> charge, size_t chunk_room, rt::Scheduler disk,
                            rt::Scheduler resume_on) {
    for (;;) {
        if (!chunk) {
            if (chunk_room != 0) {
                auto taken = co_await spare_room(chunk_room, tx, *charge, &resume_on);
                if (!taken) co_return;
                room = std::move(*taken);
            }
            if (!co_await rt::hop(disk)) {
                std::vector<transport::ReplyItem> stopping(1, transport::ReplyItem{transport::shutting_down()});
                co_await send_all(tx, std::move(stopping), &resume_on);
                co_return;
            }
            chunk = next();
        }
        if (chunk->empty()) co_return;  // only the end yields no item
        // Charged as soon as it is read: a chunk waiting for room in the channel is held too.
        if (!charge->add(transport::reply_bytes(*chunk), std::move(room))) co_return;
        if (!co_await send_all(tx, std::move(*chunk), &resume_on)) co_return;
        chunk.reset();
        // The next chunk is read once the reader has made room: a stream that is not read
        // holds its channel's bytes, not a chunk more.
        co_await rt::room(tx, &resume_on);
        if (tx.is_closed()) co_return;
    }
}

}  // namespace

rt::Async<bool> send_all(rt::Sender<transport::ReplyItem>& tx, std::vector<transport::ReplyItem> items,
                         const rt::Scheduler* resume_on) {
    size_t at = 0;
    while (at < items.size()) {
        switch (tx.try_send_many(items, at)) {
            case rt::SendStatus::Sent:
                break;
            case rt::SendStatus::Closed:
                co_return false;
            case rt::SendStatus::Full:
                co_await rt::room(tx, resume_on);
                break;
        }
    }
    co_return true;
}

transport::ReplyStream feed_chunked_reply_stream(std::vector<transport::ReplyItem> first, ChunkSource next,
                                                 rt::Scheduler disk, rt::Scheduler resume_on, size_t capacity) {
    auto [tx, rx] = transport::reply_channel(capacity);
    auto charge = std::make_shared<transport::ReplyCharge>();
    produce_chunks(std::move(first), {}, std::move(next), std::move(tx), charge, 0, std::move(disk),
                   std::move(resume_on));
    return transport::ReplyStream{{}, std::move(rx), std::move(charge)};
}

transport::ReplyStream feed_chunks_in_room(std::optional<std::vector<transport::ReplyItem>> first,
                                           RequestMemory::Hold first_room, ChunkSource next, size_t chunk_room,
                                           rt::Scheduler disk, rt::Scheduler resume_on) {
    auto [tx, rx] = transport::reply_channel(transport::kReplyStreamCapacity);
    auto charge = std::make_shared<transport::ReplyCharge>();
    produce_chunks(std::move(first), std::move(first_room), std::move(next), std::move(tx), charge, chunk_room,
                   std::move(disk), std::move(resume_on));
    return transport::ReplyStream{{}, std::move(rx), std::move(charge)};
}

transport::ReplyStream feed_reply_stream(ReplySource next, size_t capacity) {
    auto [tx, rx] = transport::reply_channel(capacity);
    auto charge = std::make_shared<transport::ReplyCharge>();
    std::make_shared<Producer>(std::move(next), std::move(tx), charge)->fill();
    return transport::ReplyStream{{}, std::move(rx), std::move(charge)};
}

}  // namespace orvanel::handler

#include "handler/reply_stream.h"

#include <atomic>
#include <memory>

#include "rt/channel.h"

namespace orvanel::handler {
namespace {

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

// `chunk`: the first chunk, read already (in `room`); nothing to read it here. `chunk_room`:
// the room each chunk read here is read into, taken before it.
rt::Detached produce_chunks(std::optional<std::vector<transport::ReplyItem>> chunk, RequestMemory::Hold room,
                            RequestMemory::AtWork read, ChunkSource next, rt::Sender<transport::ReplyItem> tx,
                            std::shared_ptr<transport::ReplyCharge> charge, size_t chunk_room, rt::Scheduler disk,
                            rt::Scheduler resume_on) {
    for (;;) {
        if (!chunk) {
            auto taken = co_await spare_room(chunk_room, tx, *charge, &resume_on);
            if (!taken) co_return;
            room = std::move(*taken);
            if (!co_await rt::hop(disk)) {
                std::vector<transport::ReplyItem> stopping(1, transport::ReplyItem{transport::shutting_down()});
                co_await send_all(tx, std::move(stopping), &resume_on);
                co_return;
            }
            // Its reader may have gone while the hop waited in the disk lane's queue: a client
            // that leaves many waiting streams at once would have a chunk read for each.
            if (tx.is_closed()) co_return;
            // Marked at work only once the read runs: a take on the blocking lane may wait for
            // it, and must not wait for a read queued behind it.
            read = RequestMemory::AtWork(RequestMemory::process(), room.bytes());
            chunk = next();
        }
        if (chunk->empty()) co_return;  // only the end yields no item
        size_t bytes = transport::reply_bytes(*chunk);
        // A chunk that comes out larger than its room (its last item passed the bound) waits for
        // the rest as it waited for the room, its room charged meanwhile where its call counts
        // it: a client that reads is not refused while room is being given up for it (its call
        // grants it), also where its room was spare and what was spare beside it has gone since;
        // one that does not read is given up with its call.
        if (bytes > room.bytes()) {
            const size_t in_room = room.bytes();
            bytes -= in_room;
            charge->add(in_room, std::move(room), std::move(read));
            auto rest = co_await spare_room(bytes, tx, *charge, &resume_on);
            if (!rest) co_return;
            room = std::move(*rest);
        }
        // Charged out of its room (past it, from spare room): a chunk waiting for room in the
        // channel is held too.
        if (!charge->add(bytes, std::move(room), std::move(read))) co_return;
        // The rest of a chunk goes in on the thread of the reader that made room for it: moving
        // encoded items in costs less than a hop to another lane for every slot freed.
        if (!co_await send_all(tx, std::move(*chunk), nullptr)) co_return;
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

transport::ReplyStream feed_chunks_in_room(std::optional<std::vector<transport::ReplyItem>> first,
                                           RequestMemory::Hold first_room, ChunkSource next, size_t chunk_room,
                                           rt::Scheduler disk, rt::Scheduler resume_on,
                                           RequestMemory::AtWork first_read) {
    auto [tx, rx] = transport::reply_channel(transport::kReplyStreamCapacity);
    auto charge = std::make_shared<transport::ReplyCharge>();
    produce_chunks(std::move(first), std::move(first_room), std::move(first_read), std::move(next), std::move(tx),
                   charge, chunk_room, std::move(disk), std::move(resume_on));
    return transport::ReplyStream{{}, std::move(rx), std::move(charge)};
}

}  // namespace orvanel::handler

// The request side of one call once its head is served: the body's bytes, read into messages
// in a buffer charged to the request memory before it grows; the one message of a call that
// takes one, or the items queued ahead of a request stream's handler, bounded in number and in
// bytes, and the client's window opened for what was read. Lives on its call's strand; the call
// keeps the request side's state, decides when it reads on and what a failure answers: the
// reader's steps say what they came to (Step), and the call moves by them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/request_memory.h"
#include "rt/channel.h"
#include "transport/grpc_framing.h"
#include "transport/idle_room.h"
#include "transport/repaid_retry.h"
#include "transport/streams.h"

namespace orvanel::transport {

class RequestReader {
public:
    // What became of the item in hand (hold, then flush).
    enum class Flush : uint8_t {
        kReadOn,       // queued, or nothing takes it: the next message may be decoded
        kQueueFull,    // queued, and the handler's queue holds its bytes' worth: wait for it to take some
        kChannelFull,  // still in hand: wait for room, and flush again
        kClosed,       // the handler stopped reading: dropped, and the rest of the body flows away
    };

    // What a wake-up the reader armed is for: a decode waiting for promised room, the handler's
    // queue holding its bytes' worth, the item in hand waiting for room in the channel, or the
    // handler taking what is queued (watch_taken).
    enum class Wake : uint8_t { kRoom, kQueue, kChannel, kTaken };
    // How its wake-ups reach its call: a task, run on any thread, that hands `wake` back to the
    // reader (woken) on the call's strand, if the call is still open then.
    using Waker = std::function<rt::Task(Wake)>;

    // What a step of the reader came to. The call keeps the request side's state: it moves by the
    // step, and answers a failure.
    struct Step {
        enum class To : uint8_t {
            kAsBefore,      // the call stays where it stands
            kReadOn,        // the handler took enough: the next message may be decoded
            kHeldBack,      // the handler has not taken enough: read no further (a wake-up is armed)
            kWaitsForRoom,  // as kHeldBack, a decode waiting for promised room; its frame is kept
            kStopped,       // the handler stopped reading: the rest of the body flows away
            kFailed,        // the body cannot be read into messages: `failure` answers
        };
        To to = To::kAsBefore;
        bool began = false;    // a message was decoded: the request has begun
        bool read_on = false;  // a wake-up's: what came meanwhile is read, unless held back
        RpcStatus failure;
        // The read stopped short of the bytes in hand: nothing after it looks at them.
        bool cut_short() const { return to == To::kFailed || to == To::kWaitsForRoom; }
    };
    // A whole message of the body, decoded by the call's route, or why it was not.
    using Decode = std::function<Decoded(std::span<const uint8_t>)>;

    // `memory`: what the buffer's growth is charged to, and what a refused decode waits on.
    explicit RequestReader(RequestMemory& memory, Waker waker = {})
        : memory_(&memory), waker_(std::move(waker)), buffer_(memory.empty()) {}

    // A request stream: the channel its handler reads, until the operation takes it; its
    // messages go there as they are decoded.
    void open_stream(CancelFlag cancelled);
    RequestStream take_stream() { return std::move(*stream_); }

    // Bytes in. The buffer is charged before it grows: grow first, for the bytes to come (false:
    // the request memory has no room for them, never waiting for promised room: its call waits
    // for it). Where it grows, its call's own count (`counted`) leaves the idle tally first.
    // Bytes appended past the charge (while their call waits) are charged by grow(0).
    bool grow(size_t bytes, IdleCount& counted);
    void append(std::span<const uint8_t> bytes);
    // Decodes the messages received, the call reading on: a request stream's go to its handler
    // until it falls behind, the first of a call that takes one is kept. A decode refused while
    // promised room is owed is tried again (a kRoom wake-up) once some is let go of. Unless the
    // read is cut short, the buffer is let go of where all in it was read (release_spent).
    Step read(const Decode& decode);
    FrameReader::Next next_frame() { return frames_.next(); }
    // Lets go of the buffer, and of its charge, once all in it has been read.
    void release_spent();
    // Bytes received and not read into a message yet: part of a prefix or of a message.
    size_t buffered() const { return frames_.buffered(); }
    // The bytes received since the client's window was last opened for them; from now on, none.
    size_t take_unconsumed() { return std::exchange(unconsumed_, 0); }
    // The same, but none while the item in hand holds its call back (the window stays shut).
    size_t take_unconsumed_unless_held() { return holds_item() ? 0 : take_unconsumed(); }
    // Drops the bytes received, and gives their buffer's charge back.
    void release();
    // Drops the bytes received, and hands their buffer's charge over to `to`.
    void give_up_buffer(RequestMemory::Hold& to);
    size_t buffer_bytes() const { return buffer_.bytes(); }
    // What its call would let go of of the request side: the buffer, the items queued and not yet
    // handed out, and the one in hand (settle_memory first).
    size_t charged() {
        settle_memory();
        return buffer_bytes() + queued_memory();
    }

    // The request's trailers, charged to the call's state as its header fields are; they merge
    // into its metadata at the end of the body.
    void add_trailer(std::string_view name, std::string_view value) { trailers_.emplace_back(name, value); }
    void merge_trailers(Metadata& metadata) const;

    // The one request message of a call that takes one.
    bool has_message() const { return message_ != nullptr; }
    std::unique_ptr<DecodedMessage> take_message() { return std::move(message_); }

    // Hands the handler its next item, holding the call back until it is queued; the last one
    // goes after the reading has stopped, and holds only itself back.
    Step deliver(RequestItem item, size_t bytes, bool last);
    // A wake-up it armed has come; `held_back`: its call is still held back.
    Step woken(Wake wake, bool held_back);
    // The next item for the request stream's handler, in hand until it is queued (flush); false
    // when the handler reads no more.
    bool hold(RequestItem item, size_t bytes, bool last);
    Flush flush();
    bool holds_item() const { return pending_.has_value(); }
    // The handler still reads the request stream (or has yet to answer).
    bool handler_reads() const { return tx_.has_value(); }
    // The handler answered: it reads nothing more.
    void handler_done() { tx_.reset(); }
    // Takes off what the handler took from its queue; whether it still holds its bytes' worth.
    bool settle_queue();
    // Takes off the memory of the items the handler has been handed.
    void settle_memory();
    // Request items queued for the handler and not yet taken.
    bool handler_has_items() const { return tx_ && tx_->queued() > 0; }
    // Where some are, its call is woken (kTaken) once the handler takes them: what the call
    // waits for and holds has moved, with no event of its own.
    void watch_taken();
    // The request memory of the items queued and not yet handed out, and of the one in hand.
    size_t queued_memory() const { return queued_memory_ + (pending_ ? pending_->memory : 0); }
    // Gives back what the queued items are charged, and says what that and the item in hand
    // (given back as the reader is abandoned) come to.
    size_t give_up_queued();
    // The call ends: the handler is woken to the end, nothing queued is acted on, and the
    // bytes received are dropped.
    void abandon();

private:
    // Further messages of a single-request call are decoded in full, then dropped.
    void keep(std::unique_ptr<DecodedMessage> message) {
        if (!message_) message_ = std::move(message);
    }
    bool wait_for_room(const RpcStatus& refusal);
    // Flushes the item in hand: the call reads on or stops; where the handler's queue is full (of
    // items or of bytes), it is held back and woken once the handler takes some.
    Step flush_pending();

    // An item for the request stream's handler, waiting for room in its channel.
    struct Pending {
        RequestItem item;
        size_t bytes;   // on the wire
        size_t memory;  // charged to the request memory
        bool last;
        RequestMemory::Hold charge;  // of its message, queued with it
    };

    RequestMemory* memory_;
    Waker waker_;
    FrameReader frames_;
    RequestMemory::Hold buffer_;  // the reader's buffer, charged before it grows
    bool streaming_ = false;      // a request stream's: its messages go to its handler
    // A decode refused while promises were at their most is tried again once promised room is
    // let go of, from when it was first refused.
    PromisedRoomWait room_wait_;
    RepaidRetry room_retry_;
    size_t unconsumed_ = 0;  // received and not yet acknowledged to the client's window
    Metadata trailers_;
    std::unique_ptr<DecodedMessage> message_;
    std::optional<rt::Sender<RequestItem>> tx_;
    std::optional<RequestStream> stream_;          // until the operation takes it
    TakenCount taken_;                             // its items the handler took and has not read
    std::shared_ptr<QueuedCharge> queued_charge_;  // what its queued messages hold
    std::optional<Pending> pending_;
    bool watching_taken_ = false;  // watch_taken's wake-up is armed
    // Made as the stream opens (an empty deque allocates): on the wire, of each item in the channel.
    std::optional<std::deque<size_t>> queued_sizes_;
    size_t queued_bytes_ = 0;
    // Charged to the request memory, of each item the handler has not read yet.
    std::optional<std::deque<size_t>> queued_memory_sizes_;
    size_t queued_memory_ = 0;
};

}  // namespace orvanel::transport

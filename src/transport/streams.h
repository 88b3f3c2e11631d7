// The two directions of a streaming call as the handler sees them: a request stream read
// item by item (awaited by a coroutine, which holds no thread while it waits) and a bounded
// reply stream that the connection's io thread drains as the client's window allows.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "core/request_memory.h"
#include "core/thread_annotations.h"
#include "rt/channel.h"
#include "transport/dispatcher_types.h"
#include "transport/reply_charge.h"

namespace orvanel::transport {

// The caller half-closed its stream (or sent its trailers).
struct StreamEnd {};
// The caller cancelled: whatever was read must not be acted on.
struct StreamCancelled {};

using RequestItem = std::variant<std::unique_ptr<DecodedMessage>, RpcStatus, StreamEnd, StreamCancelled>;

// Set by the transport when the caller cancels or goes away; shared with the request stream.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// How many items the request stream has taken from its channel and not handed out yet: the
// transport counts them as queued, with what they hold.
using TakenCount = std::shared_ptr<std::atomic<size_t>>;

// The request memory of the messages queued for a request stream's handler (in its channel, or
// taken and not handed out yet): held here, not by the messages, until the handler is handed
// each, so that a call that ends gives their room back at once, whatever its handler is busy
// with (the messages themselves go once it sees the end, and are never acted on).
class QueuedCharge {
public:
    // A message's charge, queued behind the others.
    void queue(RequestMemory::Hold hold) EXCLUDES(mu_) {
        Lock lock(mu_);
        if (given_up_) return;  // dropped: the hold goes back
        sizes_.push_back(hold.bytes());
        held_.merge(std::move(hold));
    }
    // The charge of the next message handed out; nothing once given up.
    RequestMemory::Hold hand_out() EXCLUDES(mu_) {
        Lock lock(mu_);
        if (sizes_.empty()) return {};
        const size_t bytes = sizes_.front();
        sizes_.pop_front();
        return held_.split(bytes);
    }
    // Gives back all that is queued, and whatever is queued later: what was given back.
    size_t give_up() EXCLUDES(mu_) {
        Lock lock(mu_);
        given_up_ = true;
        sizes_.clear();
        const size_t given = held_.bytes();
        held_.shrink_to(0);
        return given;
    }

private:
    // Taken before the request memory's own locks (what is given up wakes its waits).
    Mutex mu_;
    RequestMemory::Hold held_ GUARDED_BY(mu_);
    std::deque<size_t> sizes_ GUARDED_BY(mu_);
    bool given_up_ GUARDED_BY(mu_) = false;
};

// Items are decoded by the transport ahead of the handler, up to the channel's bound; the handler
// takes whatever has queued in one go, so a fast client is not paced by a wake-up per item. A
// status (oversize item, undecodable item) is the last item of the stream.
class RequestStream {
public:
    explicit RequestStream(rt::Receiver<RequestItem> rx, CancelFlag cancelled = nullptr, TakenCount taken = nullptr,
                           std::shared_ptr<QueuedCharge> charge = nullptr)
        : rx_(std::move(rx)),
          cancelled_(std::move(cancelled)),
          taken_count_(std::move(taken)),
          charge_(std::move(charge)) {}
    RequestStream(RequestStream&&) noexcept = default;
    RequestStream& operator=(RequestStream&&) noexcept = default;

    // `co_await RequestStream::NextItem(stream)`: the next item, waiting without a thread. Once
    // the call is cancelled it yields StreamCancelled, even over items already queued, so nothing
    // that arrived before the cancel is acted on after it.
    class [[nodiscard]] NextItem {
    public:
        explicit NextItem(RequestStream& s) : s_(s) {}
        bool await_ready() { return s_.poll(); }
        bool await_suspend(std::coroutine_handle<> h) {
            auto arm = [this](rt::Task wake) { s_.rx_.on_ready(std::move(wake)); };
            return rt::park(h, arming_, s_.resume_on_.get(), arm);
        }
        RequestItem await_resume() { return s_.take(); }

    private:
        RequestStream& s_;
        std::atomic<bool> arming_{false};
    };

    // As NextItem, blocking the calling thread: for tests and tools, never on an io thread or
    // a lane.
    RequestItem next();

    // Where a waiting NextItem resumes when an item arrives: the transport's thread that
    // delivered it when none is given.
    void resume_on(rt::Scheduler scheduler) { resume_on_ = std::make_unique<rt::Scheduler>(std::move(scheduler)); }
    const rt::Scheduler* resumes_on() const { return resume_on_.get(); }

    // Whether the caller has cancelled, also after the stream has ended: a handler still at
    // work on what it read stops there.
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_acquire); }

private:
    // Takes what has queued without waiting: true when take() has an item or the end.
    bool poll();
    // The next item, or the end, once poll() holds.
    RequestItem take();
    void count_taken() {
        if (taken_count_) taken_count_->store(taken_.size(), std::memory_order_release);
    }

    // What nothing hands out any more goes back once the stream is dropped.
    class ChargeRef {
    public:
        explicit ChargeRef(std::shared_ptr<QueuedCharge> charge) : charge_(std::move(charge)) {}
        ChargeRef(ChargeRef&&) noexcept = default;
        ChargeRef& operator=(ChargeRef&& other) noexcept {
            if (this != &other) {
                drop();
                charge_ = std::move(other.charge_);
            }
            return *this;
        }
        ~ChargeRef() { drop(); }
        QueuedCharge* get() const { return charge_.get(); }

    private:
        void drop() {
            if (charge_) charge_->give_up();
            charge_.reset();
        }
        std::shared_ptr<QueuedCharge> charge_;
    };

    rt::Receiver<RequestItem> rx_;
    CancelFlag cancelled_;
    TakenCount taken_count_;
    ChargeRef charge_;
    // Boxed so that a suspended wait's pointer to it survives moves of the stream.
    std::unique_ptr<rt::Scheduler> resume_on_;
    bool ended_ = false;
    // Items taken from the channel in one go and not yet handed out.
    std::deque<RequestItem> taken_;
};

// Encoded bytes shared with other streams: a change-feed event (or a part of it) reaches every
// subscriber as the same bytes, sent without a copy. `owner` keeps `bytes` alive.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
};

// One element of a reply stream: an encoded reply message (owned or shared), or the status
// that ends it.
using ReplyItem = std::variant<std::vector<uint8_t>, RpcStatus, SharedBytes>;

struct ReplyStream {
    Metadata metadata;
    rt::Receiver<ReplyItem> items;  // the stream ends OK when every sender is gone
    // What its producer charged for the items it made; none where nothing is charged (the
    // acknowledgements of a request stream, a subscription's shared events). A stream whose
    // charge is refused ends, after what was charged, with the request memory's refusal.
    std::shared_ptr<ReplyCharge> charge = nullptr;
};
using StreamOutcome = std::variant<ReplyStream, RpcStatus>;

// Channel capacities of reply streams: 16 for finite results, 64 for subscriptions.
inline constexpr size_t kReplyStreamCapacity = 16;
inline constexpr size_t kSubscriptionStreamCapacity = 64;
// Whatever its capacity, a reply channel takes no more items once those it holds come to this
// many bytes: a client that does not read holds a stream of large messages at a few of them.
inline constexpr size_t kReplyStreamBytes = 512 * 1024;

// The encoded message of a reply item; nothing for a status.
inline std::span<const uint8_t> reply_message(const ReplyItem& item) {
    if (auto* shared = std::get_if<SharedBytes>(&item)) return shared->bytes;
    if (auto* owned = std::get_if<std::vector<uint8_t>>(&item)) return *owned;
    return {};
}

// What an item made and not sent holds besides its message: its slot in the chunk its producer
// made it in, its slot in the channel (or in the writer's hand), and its message's heap block
// header and rounding. Small messages (a find's records of a few bytes) hold several times
// their size so; a stream's charge counts it, or an unread stream would hold past its charge.
inline constexpr size_t kReplyItemCost = 2 * sizeof(ReplyItem) + 32;

// What a reply item is charged while it is made and not sent.
inline size_t reply_item_charge(const ReplyItem& item) {
    return reply_message(item).size() + kReplyItemCost;
}

// What `items` are charged (reply_item_charge).
inline size_t reply_bytes(const std::vector<ReplyItem>& items) {
    size_t bytes = 0;
    for (const auto& item : items) bytes += reply_item_charge(item);
    return bytes;
}

// The channel of a reply stream: at most `capacity` items, and kReplyStreamBytes of messages
// (plus the last one taken in).
inline std::pair<rt::Sender<ReplyItem>, rt::Receiver<ReplyItem>> reply_channel(size_t capacity) {
    return rt::bounded_channel<ReplyItem>(
        capacity, rt::WeightBound<ReplyItem>{kReplyStreamBytes,
                                             [](const ReplyItem& item) { return reply_message(item).size(); }});
}

}  // namespace orvanel::transport

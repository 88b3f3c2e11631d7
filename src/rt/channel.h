// A bounded multi-producer, single-consumer queue whose ends can wait without a thread: the
// consumer (a reply stream, on its connection's io thread) registers a callback that fires when
// an item or the end arrives, and a producer may register one that fires when space frees up.
// Threads may block instead. A full queue holds producers back; nothing is buffered beyond the
// capacity.
//
// Ends: the queue ends for the consumer once every Sender is gone (dropped or closed) and the
// queued items have been taken. Closing or dropping the Receiver drops the queued items and
// makes every waiting and later send fail, and tells the producers that asked (on_closed), so
// a producer that is not sending learns at once that nobody is listening.
//
// Callbacks run on the thread that made them ready (a producer's send, the consumer's take,
// a close), outside the queue's lock; they should be short and hand heavier work to a lane.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/check.h"
#include "rt/async.h"
#include "rt/task.h"

namespace orvanel::rt {

enum class SendStatus : uint8_t { Sent, Full, Closed };
// Item: a value was taken. Empty: nothing yet. Lagged: a broadcast receiver fell behind (see
// broadcast.h). Closed: the end (every sender gone and nothing left, or the receiver closed).
enum class RecvStatus : uint8_t { Item, Empty, Lagged, Closed };

template <typename T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> item;  // with Item
    uint64_t missed = 0;    // with Lagged: how many items were lost
};

// A bound on what a channel's queued items weigh (their bytes, say) beside their number: a send
// finds room while the queued weight is below `limit`, so the queue holds at most `limit` plus
// its last item. Items weigh nothing without `weigh`.
template <typename T>
struct WeightBound {
    size_t limit = SIZE_MAX;
    size_t (*weigh)(const T&) = nullptr;
};

namespace detail {
template <typename T>
struct ChannelState {
    ChannelState(size_t cap, WeightBound<T> b) : capacity(cap), bound(b) {}
    const size_t capacity;
    const WeightBound<T> bound;
    size_t weight = 0;  // of the queued items
    std::mutex mu;
    std::condition_variable item_cv;
    std::condition_variable space_cv;
    std::deque<T> items;
    size_t senders = 1;
    size_t blocked_senders = 0;  // threads inside send waiting for room
    bool receiver_closed = false;
    Task receiver_waker;
    std::vector<Task> space_wakers;
    std::vector<Task> close_wakers;

    bool has_space() const { return items.size() < capacity && weight < bound.limit; }
    void push(T&& item) {
        if (bound.weigh) weight += bound.weigh(item);
        items.push_back(std::move(item));
    }
    T pop() {
        T item = std::move(items.front());
        items.pop_front();
        if (bound.weigh) weight -= bound.weigh(item);
        return item;
    }
    // Moves every queued item to `out`.
    void take_all(std::deque<T>& out) {
        for (auto& item : items) out.push_back(std::move(item));
        items.clear();
        weight = 0;
    }
};

inline void run_all(std::vector<Task>& tasks) {
    for (auto& t : tasks) run_guarded(t);
}
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Sender() { close(); }

    // Queues `item` when there is room. `item` is moved from only when Sent.
    SendStatus try_send(T&& item) {
        Task waker;
        {
            std::lock_guard lock(state_->mu);
            if (state_->receiver_closed) return SendStatus::Closed;
            if (!state_->has_space()) return SendStatus::Full;
            state_->push(std::move(item));
            waker = std::exchange(state_->receiver_waker, nullptr);
        }
        state_->item_cv.notify_one();
        run_guarded(waker);
        return SendStatus::Sent;
    }

    // Queues items[at], items[at + 1], ... while there is room, advancing `at` past each one
    // queued (those are moved from), and wakes the consumer once: Sent when every item went,
    // Full when the room ran out first, Closed (nothing queued) when the receiver is closed.
    SendStatus try_send_many(std::vector<T>& items, size_t& at) {
        Task waker;
        SendStatus status;
        {
            std::lock_guard lock(state_->mu);
            if (state_->receiver_closed) return SendStatus::Closed;
            size_t first = at;
            while (at < items.size() && state_->has_space()) state_->push(std::move(items[at++]));
            status = at == items.size() ? SendStatus::Sent : SendStatus::Full;
            if (at == first) return status;
            waker = std::exchange(state_->receiver_waker, nullptr);
        }
        state_->item_cv.notify_one();
        run_guarded(waker);
        return status;
    }

    // Blocks the calling thread while the queue is full. False when the receiver is closed
    // (the item is dropped). Never call it from an io thread, the cheap lane or a wake-up
    // callback: use try_send and on_space there.
    bool send(T item) {
        Task waker;
        {
            std::unique_lock lock(state_->mu);
            ++state_->blocked_senders;
            state_->space_cv.wait(lock, [&] { return state_->receiver_closed || state_->has_space(); });
            --state_->blocked_senders;
            if (state_->receiver_closed) return false;
            state_->push(std::move(item));
            waker = std::exchange(state_->receiver_waker, nullptr);
        }
        state_->item_cv.notify_one();
        run_guarded(waker);
        return true;
    }

    // Runs `callback` once when the queue has room or the receiver is closed: at once on this
    // thread if that already holds. The producer then tries again; room is not reserved.
    void on_space(Task callback) {
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_closed && !state_->has_space()) {
                state_->space_wakers.push_back(std::move(callback));
                return;
            }
        }
        run_guarded(callback);
    }

    // Runs `callback` once the consumer has taken items, or the receiver is closed: at once on
    // this thread if nothing is queued. A producer that bounds more than the item count (bytes)
    // waits here.
    void on_taken(Task callback) {
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_closed && !state_->items.empty()) {
                state_->space_wakers.push_back(std::move(callback));
                return;
            }
        }
        run_guarded(callback);
    }

    // Runs `callback` once when the receiver is closed or dropped: at once on this thread if it
    // already is. Dropped unrun when the last sender goes first.
    void on_closed(Task callback) {
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_closed) {
                state_->close_wakers.push_back(std::move(callback));
                return;
            }
        }
        run_guarded(callback);
    }

    // Items queued and not yet taken.
    size_t queued() const {
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }

    // Threads blocked in send, waiting for room.
    size_t blocked_senders() const {
        std::lock_guard lock(state_->mu);
        return state_->blocked_senders;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return state_->receiver_closed;
    }

    // Lets go of this sender (as dropping it does); the last one gone ends the queue.
    void close() {
        if (!state_) return;
        Task waker;
        std::vector<Task> unwanted;  // producers' callbacks, which may own the producers
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) {
                waker = std::exchange(state_->receiver_waker, nullptr);
                unwanted.swap(state_->close_wakers);
                for (auto& t : state_->space_wakers) unwanted.push_back(std::move(t));
                state_->space_wakers.clear();
            }
        }
        state_->item_cv.notify_all();
        run_guarded(waker);
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity, WeightBound<U> bound);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Item, Empty, or Closed at the end.
    Received<T> try_recv() {
        std::unique_lock lock(state_->mu);
        return take_locked(lock);
    }

    // Blocks until an item or the end: nullopt at the end.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mu);
        state_->item_cv.wait(lock, [&] { return ready_locked(); });
        return std::move(take_locked(lock).item);
    }

    // Blocks until an item or the end, then moves every queued item to the back of `out` in
    // one go (one lock, one wake of the producers waiting): Item, or Closed at the end. A
    // consumer takes what has piled up while it worked, instead of one item per wake-up.
    RecvStatus recv_all(std::deque<T>& out) {
        std::unique_lock lock(state_->mu);
        state_->item_cv.wait(lock, [&] { return ready_locked(); });
        if (state_->items.empty()) return RecvStatus::Closed;
        state_->take_all(out);
        wake_producers(lock, true);
        return RecvStatus::Item;
    }

    // Moves every queued item to the back of `out` without waiting: Item when it took some,
    // Empty when none is there yet, Closed at the end.
    RecvStatus try_recv_all(std::deque<T>& out) {
        return try_recv_while(out, [](const T&) { return true; });
    }

    // As try_recv_all, but stops after the first item for which `more(item)` is false (that
    // item is taken): a consumer that bounds what it holds in bytes takes exactly what it will
    // use, still with one lock and one wake of the producers waiting.
    template <typename More>
    RecvStatus try_recv_while(std::deque<T>& out, More more) {
        std::unique_lock lock(state_->mu);
        if (state_->items.empty()) return ready_locked() ? RecvStatus::Closed : RecvStatus::Empty;
        bool go_on = true;
        while (go_on && !state_->items.empty()) {
            go_on = more(std::as_const(state_->items.front()));
            out.push_back(state_->pop());
        }
        wake_producers(lock, true);
        return RecvStatus::Item;
    }

    // Runs `callback` once when an item or the end is there: at once on this thread if so
    // already. Replaces a callback registered earlier that has not run.
    void on_ready(Task callback) {
        {
            std::lock_guard lock(state_->mu);
            if (!ready_locked()) {
                state_->receiver_waker = std::move(callback);
                return;
            }
        }
        run_guarded(callback);
    }

    size_t size() const {
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }

    // Closes from the consumer's side (as dropping does): queued items are dropped, waiting
    // and later sends fail, producers waiting for space are woken.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        std::vector<Task> wakers;
        std::vector<Task> close_wakers;
        Task own_waker;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_closed = true;
            state_->take_all(dropped);
            wakers.swap(state_->space_wakers);
            close_wakers.swap(state_->close_wakers);
            own_waker = std::exchange(state_->receiver_waker, nullptr);
        }
        state_->space_cv.notify_all();
        detail::run_all(wakers);
        detail::run_all(close_wakers);
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity, WeightBound<U> bound);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    bool ready_locked() const { return !state_->items.empty() || state_->senders == 0 || state_->receiver_closed; }

    Received<T> take_locked(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) {
            bool ended = state_->senders == 0 || state_->receiver_closed;
            return {ended ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt, 0};
        }
        Received<T> out{RecvStatus::Item, state_->pop(), 0};
        wake_producers(lock, false);
        return out;
    }

    // After a take: releases the lock, then wakes the producers waiting for room (`all` when
    // more than one item was taken).
    void wake_producers(std::unique_lock<std::mutex>& lock, bool all) {
        std::vector<Task> wakers;
        wakers.swap(state_->space_wakers);
        lock.unlock();
        if (all)
            state_->space_cv.notify_all();
        else
            state_->space_cv.notify_one();
        detail::run_all(wakers);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue holding at most `capacity` items (capacity >= 1), and within `bound` when given, with
// one sender and its receiver. Copy the sender for more producers.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity, WeightBound<T> bound) {
    ORVANEL_CHECK(capacity >= 1 && bound.limit >= 1, "bounded channel needs a capacity of at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, bound);
    return {Sender<T>(state), Receiver<T>(state)};
}
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    return bounded_channel<T>(capacity, WeightBound<T>{});
}

// Awaitables for coroutines on either end; the waiter is resumed through `resume_on` (see park).

// `co_await room(tx, resume_on)`: waits without a thread until the channel has room or its
// receiver is closed. Room is not reserved: try the send again.
template <typename T>
auto room(Sender<T>& tx, const Scheduler* resume_on = nullptr) {
    return Parked([&tx](Task wake) { tx.on_space(std::move(wake)); }, resume_on);
}

// `co_await readable(rx, resume_on)`: waits without a thread until an item or the end is there.
template <typename T>
auto readable(Receiver<T>& rx, const Scheduler* resume_on = nullptr) {
    return Parked([&rx](Task wake) { rx.on_ready(std::move(wake)); }, resume_on);
}

}  // namespace orvanel::rt

// A broadcast channel over a fixed ring: every receiver sees every value sent after it
// subscribed, in one global order. Senders never wait; a receiver that falls more than the
// ring's capacity behind loses the oldest values and learns exactly how many on its next
// receive (Lagged with the count), then continues from the oldest value still in the ring.
//
// The ring may also be bounded by weight (bytes, say): past the budget the oldest values are
// released early, and receivers behind them get Lagged with the exact count, as for overwrites.
// The newest value is always kept, whatever its weight.
//
// The channel closes when the last BroadcastSender is dropped: receivers then take what is
// left for them and get Closed. Receivers wait with a thread (recv) or a callback (on_ready),
// which runs on the sending thread outside the channel's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/check.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace orvanel::rt {

namespace detail {
template <typename T>
struct BroadcastState {
    BroadcastState(size_t capacity, size_t budget, std::function<size_t(const T&)> weigh)
        : ring(capacity), weights(capacity, 0), weight_budget(budget), weigh(std::move(weigh)) {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<T>> ring;
    std::vector<size_t> weights;  // per slot, 0 when empty
    const size_t weight_budget;
    const std::function<size_t(const T&)> weigh;  // null: every value weighs 0
    size_t weight = 0;                            // of the values retained
    uint64_t head = 0;                            // oldest position still retained
    uint64_t tail = 0;                            // position of the next value sent
    size_t senders = 1;
    std::atomic<size_t> receivers{0};  // changed under mu; read without it by receiver_count
    uint64_t next_receiver_id = 1;
    // Receivers waiting by callback, with their ids. Sending takes the whole list and starts
    // a new round; a receiver remembers the round and slot of its callback, so that replacing
    // it costs no search (only a receiver's leaving shifts the slots after it).
    std::vector<std::pair<uint64_t, Task>> wakers;
    uint64_t waker_round = 0;

    std::vector<std::pair<uint64_t, Task>> take_wakers() {
        ++waker_round;
        return std::exchange(wakers, {});
    }

    uint64_t oldest() const { return head; }

    void release_oldest() {
        size_t slot = head % ring.size();
        ring[slot].reset();
        weight -= std::exchange(weights[slot], 0);
        ++head;
    }

    void push(T value) {
        size_t w = weigh ? weigh(value) : 0;
        if (tail - head == ring.size()) release_oldest();
        size_t slot = tail % ring.size();
        ring[slot] = std::move(value);
        weights[slot] = w;
        weight += w;
        ++tail;
        while (weight > weight_budget && tail - head > 1) release_oldest();
    }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    // A channel whose ring holds `capacity` values (capacity >= 1) weighing together at most
    // `weight_budget` as `weigh` measures them (beyond the newest value).
    explicit BroadcastSender(size_t capacity, size_t weight_budget = std::numeric_limits<size_t>::max(),
                             std::function<size_t(const T&)> weigh = nullptr)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity, weight_budget, std::move(weigh))) {
        ORVANEL_CHECK(capacity >= 1, "broadcast channel needs a capacity of at least 1");
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;  // leaves `other` empty
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        if (!state_) return;
        std::vector<std::pair<uint64_t, Task>> wakers;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) wakers = state_->take_wakers();
        }
        state_->cv.notify_all();
        for (auto& w : wakers) run_guarded(w.second);
    }

    // Puts `value` in the ring, overwriting the oldest, and wakes the waiting receivers.
    // Returns how many receivers will see it; with none the value is dropped and 0 returned.
    size_t send(T value) const {
        std::vector<std::pair<uint64_t, Task>> wakers;
        size_t receivers;
        {
            std::lock_guard lock(state_->mu);
            receivers = state_->receivers.load(std::memory_order_relaxed);
            if (receivers == 0) return 0;
            state_->push(std::move(value));
            wakers = state_->take_wakers();
        }
        state_->cv.notify_all();
        for (auto& w : wakers) run_guarded(w.second);
        return receivers;
    }

    // A new receiver that sees every value sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mu);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->tail, state_->next_receiver_id++);
    }

    // Without taking the lock: a publisher may skip building a value nobody will see.
    size_t receiver_count() const { return state_->receivers.load(std::memory_order_acquire); }

    // Values and their total weight held by the ring now.
    std::pair<size_t, size_t> retained() const {
        std::lock_guard lock(state_->mu);
        return {static_cast<size_t>(state_->tail - state_->head), state_->weight};
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)),
          next_(other.next_),
          id_(other.id_),
          waker_round_(other.waker_round_),
          waker_slot_(other.waker_slot_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!state_) return;
        Task dropped;
        std::lock_guard lock(state_->mu);
        --state_->receivers;
        dropped = take_waker_locked();
    }

    // Item (a copy of the next value), Lagged (values were lost: `missed` says how many; the
    // next receive yields the oldest value retained), Empty, or Closed.
    Received<T> try_recv() {
        std::lock_guard lock(state_->mu);
        return take_locked();
    }

    // As try_recv, but takes up to `max` values under one lock, appending them to `out`: Item
    // when at least one was taken (a lag or the end then shows on the next call), else the
    // status try_recv would give.
    // With `wait`: when the result is Empty, or Item leaving this receiver caught up with the
    // senders, `wait` is also registered as by on_ready (and left empty), under the same lock:
    // a reader that drains and then waits takes the lock every receiver shares once, not twice.
    Received<T> try_recv_many(std::vector<T>& out, size_t max, Task* wait = nullptr) {
        Task replaced;
        std::lock_guard lock(state_->mu);
        Received<T> got = take_locked();
        if (got.status == RecvStatus::Item) {
            out.push_back(std::move(*got.item));
            while (out.size() < max && next_ < state_->tail)
                out.push_back(*state_->ring[next_++ % state_->ring.size()]);
            got = {RecvStatus::Item, std::nullopt, 0};
        }
        const bool caught_up = got.status == RecvStatus::Empty || (got.status == RecvStatus::Item && !ready_locked());
        if (wait && *wait && caught_up) replaced = register_locked(std::exchange(*wait, nullptr));
        return got;
    }

    // Blocks until the result is not Empty.
    Received<T> recv() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return ready_locked(); });
        return take_locked();
    }

    // Runs `callback` once when a receive would not be Empty: at once on this thread if so
    // already. Replaces a callback registered earlier that has not run.
    void on_ready(Task callback) {
        Task replaced;
        {
            std::lock_guard lock(state_->mu);
            if (!ready_locked()) {
                replaced = register_locked(std::move(callback));
                return;
            }
        }
        run_guarded(callback);
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next, uint64_t id)
        : state_(std::move(s)), next_(next), id_(id) {}

    bool ready_locked() const { return next_ < state_->tail || state_->senders == 0; }

    // The slot of this receiver's callback in the waiting list, or none (taken by a send).
    std::optional<size_t> waker_slot_locked() {
        auto& w = state_->wakers;
        if (waker_round_ != state_->waker_round) return std::nullopt;
        if (waker_slot_ >= w.size() || w[waker_slot_].first != id_) {
            // A receiver that left before it shifted the slots.
            auto it = std::find_if(w.begin(), w.end(), [&](const auto& e) { return e.first == id_; });
            if (it == w.end()) return std::nullopt;
            waker_slot_ = static_cast<size_t>(it - w.begin());
        }
        return waker_slot_;
    }

    // Returns the callback it replaces, to be dropped outside the lock.
    Task register_locked(Task callback) {
        if (auto slot = waker_slot_locked()) return std::exchange(state_->wakers[*slot].second, std::move(callback));
        waker_round_ = state_->waker_round;
        waker_slot_ = state_->wakers.size();
        state_->wakers.emplace_back(id_, std::move(callback));
        return nullptr;
    }

    Task take_waker_locked() {
        auto slot = waker_slot_locked();
        if (!slot) return nullptr;
        Task t = std::move(state_->wakers[*slot].second);
        state_->wakers.erase(state_->wakers.begin() + static_cast<std::ptrdiff_t>(*slot));
        return t;
    }

    Received<T> take_locked() {
        if (next_ < state_->tail) {
            uint64_t oldest = state_->oldest();
            if (next_ < oldest) {
                uint64_t missed = oldest - next_;
                next_ = oldest;
                return {RecvStatus::Lagged, std::nullopt, missed};
            }
            const auto& slot = state_->ring[next_ % state_->ring.size()];
            ++next_;
            return {RecvStatus::Item, *slot, 0};
        }
        return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt, 0};
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    uint64_t next_ = 0;
    uint64_t id_ = 0;
    uint64_t waker_round_ = std::numeric_limits<uint64_t>::max();  // no callback registered yet
    size_t waker_slot_ = 0;
};

}  // namespace orvanel::rt

// A notification primitive with one stored permit: notify() wakes the longest waiter, or, when
// nobody waits, leaves a permit that the next wait takes at once. Waiters are blocked threads
// or callbacks, so a call on an io thread or a timer task can wait without holding a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "rt/task.h"

namespace orvanel::rt {

class Notify {
public:
    using WaitId = uint64_t;

    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes the longest waiter (a callback runs on this thread), or stores one permit when
    // none waits; permits do not add up.
    void notify();
    // Takes a stored permit without waiting.
    bool try_take();
    // Blocks the calling thread until it takes a permit.
    void wait();
    // As wait(), giving up after `timeout`: false when it timed out.
    bool wait_for(Duration timeout);

    // Waits with a callback: `callback` runs once, when it takes a permit. With a permit
    // stored it runs at once on this thread and the result is 0; otherwise the result
    // identifies the wait for cancel().
    WaitId on_notify(Task callback);
    // Withdraws a callback that has not run yet: true if it was withdrawn.
    bool cancel(WaitId id);

private:
    struct Waiter {
        WaitId id;
        Task callback;            // set for callback waits
        bool* granted = nullptr;  // set for blocked threads
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Waiter> waiters_;
    bool permit_ = false;
    WaitId next_id_ = 1;
};

}  // namespace orvanel::rt

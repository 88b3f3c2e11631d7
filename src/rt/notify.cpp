// Notify: a FIFO of waiters under one mutex; callbacks run outside it.
#include "rt/notify.h"

#include <utility>

namespace orvanel::rt {

void Notify::notify() {
    Task callback;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        // Written under the mutex: the flag lives on the waiting thread's stack, and that thread
        // cannot return until it reacquires the mutex.
        if (w.granted) {
            *w.granted = true;
            // All blocked threads share cv_, so notify_one could wake one whose flag is still
            // false and leave the granted one asleep.
            cv_.notify_all();
            return;
        }
        callback = std::move(w.callback);
    }
    run_guarded(callback);
}

bool Notify::try_take() {
    std::lock_guard lock(mu_);
    return std::exchange(permit_, false);
}

void Notify::wait() {
    std::unique_lock lock(mu_);
    if (std::exchange(permit_, false)) return;
    bool granted = false;
    waiters_.push_back({0, nullptr, &granted});
    cv_.wait(lock, [&] { return granted; });
}

bool Notify::wait_for(Duration timeout) {
    std::unique_lock lock(mu_);
    if (std::exchange(permit_, false)) return true;
    bool granted = false;
    auto it = waiters_.insert(waiters_.end(), {0, nullptr, &granted});
    // The predicate is checked once more at the deadline, so a grant that races with the timeout
    // still counts as true.
    if (!cv_.wait_for(lock, timeout, [&] { return granted; })) {
        waiters_.erase(it);  // still queued: notify() erases the waiters it grants
        return false;
    }
    return true;
}

Notify::WaitId Notify::on_notify(Task callback) {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(permit_, false)) {
            WaitId id = next_id_++;
            waiters_.push_back({id, std::move(callback), nullptr});
            return id;
        }
    }
    run_guarded(callback);
    return 0;
}

bool Notify::cancel(WaitId id) {
    // Declared before the lock so it is destroyed after the unlock: the callback's captures may
    // call back into this object.
    Task dropped;
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        // Blocked threads queue with id 0, so cancel(0), the result of a callback already run,
        // must match none.
        if (it->id == id && id != 0) {
            dropped = std::move(it->callback);
            waiters_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace orvanel::rt

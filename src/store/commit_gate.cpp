// A reader-writer gate that prefers its exclusive side, so checkpoints are not starved.
#include "store/commit_gate.h"

namespace orvanel::store {

CommitGate::Shared CommitGate::hold_shared() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
    return Shared(this);
}

CommitGate::Exclusive CommitGate::hold_exclusive() {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
    return Exclusive(this);
}

bool CommitGate::exclusive_waiting() {
    std::lock_guard lock(mu_);
    return writers_waiting_ > 0;
}

void CommitGate::unlock_shared() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) cv_.notify_all();
}

void CommitGate::unlock() {
    std::lock_guard lock(mu_);
    writer_ = false;
    cv_.notify_all();
}

}  // namespace orvanel::store

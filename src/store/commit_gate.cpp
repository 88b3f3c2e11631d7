// A reader-writer gate that prefers its exclusive side, so checkpoints are not starved.
#include "store/commit_gate.h"

namespace orvanel::store {

void CommitGate::lock_shared() {
    Lock lock(mu_);
    while (writer_ || writers_waiting_ > 0) cv_.wait(mu_);
    ++readers_;
}

void CommitGate::lock() {
    Lock lock(mu_);
    ++writers_waiting_;
    while (writer_ || readers_ > 0) cv_.wait(mu_);
    --writers_waiting_;
    writer_ = true;
}

bool CommitGate::exclusive_waiting() {
    Lock lock(mu_);
    return writers_waiting_ > 0;
}

void CommitGate::unlock_shared() {
    Lock lock(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) cv_.notify_all();
}

void CommitGate::unlock() {
    Lock lock(mu_);
    writer_ = false;
    cv_.notify_all();
}

}  // namespace orvanel::store

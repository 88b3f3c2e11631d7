// Request memory held on a call's behalf by work on other threads (a bulk call's buffer and the
// copies its write makes, a reply stream's request read as its replies are made): its call counts it as its own where
// the reclaim looks, and takes it over at once when the call gives its room up, so a promise asked of it is kept by the
// call itself rather than once the work notices its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/request_memory.h"
#include "core/thread_annotations.h"

namespace orvanel {

class SharedHold {
public:
    // Grows by `more` from `memory` as Hold::grow_at_once does; false, holding what it held,
    // when they do not fit.
    bool grow_at_once(RequestMemory& memory, size_t more) EXCLUDES(mu_) {
        RequestMemory::Hold grown = memory.empty();
        if (!grown.grow_at_once(more)) return false;
        merge(std::move(grown));
        return true;
    }
    // Takes over what `hold` holds.
    void merge(RequestMemory::Hold hold) EXCLUDES(mu_) {
        Lock lock(mu_);
        hold_.merge(std::move(hold));
        bytes_.store(hold_.bytes(), std::memory_order_relaxed);
    }
    // What it holds now, read from any thread.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Hands over all it holds: it holds nothing after.
    RequestMemory::Hold take() EXCLUDES(mu_) {
        Lock lock(mu_);
        bytes_.store(0, std::memory_order_relaxed);
        return std::exchange(hold_, RequestMemory::Hold{});
    }

private:
    Mutex mu_;  // nothing is taken under it
    RequestMemory::Hold hold_ GUARDED_BY(mu_);
    std::atomic<size_t> bytes_{0};
};

}  // namespace orvanel

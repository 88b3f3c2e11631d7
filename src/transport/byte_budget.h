// A process-wide allowance of bytes that many holders draw from and give back. A charge that
// would pass the limit is refused rather than granted, so what it guards stops growing there.
#pragma once

#include <atomic>
#include <cstddef>

namespace orvanel::transport {

class ByteBudget {
public:
    explicit ByteBudget(size_t limit) : limit_(limit) {}
    bool try_charge(size_t bytes) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

}  // namespace orvanel::transport

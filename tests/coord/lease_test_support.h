// Shared pieces of the lease tests: session ids, durations and an event recorder.
#pragma once

#include <mutex>
#include <vector>

#include "coord/lease.h"

namespace orvanel::coord::lease_testing {

// Timestamps in these tests count microseconds, so this is one second in that unit.
inline constexpr int64_t kSecond = 1'000'000;

// Only the first byte varies, so two ids are equal exactly when their n is equal.
inline SessionId session(uint8_t n) {
    SessionId id{};
    id[0] = n;
    return id;
}

inline LeaseDuration secs(uint64_t s) {
    return {s, 0};
}

class RecordingSink : public LeaseEventSink {
public:
    void on_event(const LeaseEvent& event) override {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
    std::vector<LeaseEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    template <typename E>
    std::vector<E> of() const {
        std::vector<E> out;
        // Iterates over the copy events() made under the lock, so a concurrent on_event cannot
        // disturb the loop, and matches keep their arrival order.
        for (const auto& e : events())
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<LeaseEvent> events_;
};

}  // namespace orvanel::coord::lease_testing

// Wall-clock and monotonic time as the system uses them: microseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvanel {

inline constexpr int64_t kMicrosPerDay = 86'400'000'000;

// The precise wall clock in microseconds; 0 before 1970.
inline int64_t unix_micros_now() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return us < 0 ? 0 : static_cast<int64_t>(us);
}

using MonoClock = std::chrono::steady_clock;

inline uint64_t elapsed_ms(MonoClock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - since).count());
}

}  // namespace orvanel

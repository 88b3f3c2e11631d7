// A burst, then so many a second: the one measure behind the flood guard and the refusal pace.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvanel::transport {

class TokenBucket {
public:
    TokenBucket(uint32_t burst, uint32_t per_second)
        : burst_(burst), per_second_(per_second), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

    // False once it has run out of tokens.
    bool allow() {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(double(burst_), tokens_ + elapsed * per_second_);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

    // Takes a token whether or not one is left; until when the refill has paid what it owes (the
    // clock's epoch while it owes nothing; never at a rate of 0).
    std::chrono::steady_clock::time_point owe() {
        if (allow()) return {};
        tokens_ -= 1;
        if (per_second_ == 0) return std::chrono::steady_clock::time_point::max();
        const std::chrono::duration<double> wait(-tokens_ / per_second_);
        return last_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }

private:
    uint32_t burst_;
    uint32_t per_second_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace orvanel::transport

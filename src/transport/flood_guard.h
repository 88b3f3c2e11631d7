// Token buckets for the control frames a client may send without asking anything of the
// server: past its burst and rate a connection is ended rather than served. And for its calls
// refused for want of request memory (each costs the server a call's setup and a reply): the
// server's state refuses them, not anything the client did wrong, so past their burst the
// connection is read no faster than the rate, not ended.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace orvanel::transport {

class FloodGuard {
public:
    enum Kind : uint8_t { Ping, Settings, EmptyData, RefusedCall, kKinds };

    FloodGuard(uint32_t burst, uint32_t per_second) : burst_(burst), per_second_(per_second) {
        tokens_.fill(double(burst));
        last_.fill(std::chrono::steady_clock::now());
    }

    // False once `kind` has run out of tokens.
    bool allow(Kind kind) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_[kind]).count();
        last_[kind] = now;
        double& t = tokens_[kind];
        t = std::min(double(burst_), t + elapsed * per_second_);
        if (t < 1) return false;
        t -= 1;
        return true;
    }

    // When `kind` has a token again, after allow() found none: never at a rate of 0.
    std::chrono::steady_clock::time_point next_token(Kind kind) const {
        if (per_second_ == 0) return std::chrono::steady_clock::time_point::max();
        const std::chrono::duration<double> wait((1 - tokens_[kind]) / per_second_);
        return last_[kind] + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }

private:
    uint32_t burst_;
    uint32_t per_second_;
    std::array<double, kKinds> tokens_{};
    std::array<std::chrono::steady_clock::time_point, kKinds> last_{};
};

}  // namespace orvanel::transport

// Token buckets for the control frames a client may send without asking anything of the
// server, and for its calls refused for want of request memory (each costs the server a call's
// setup and a reply): past its burst and rate a connection is ended rather than served.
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

private:
    uint32_t burst_;
    uint32_t per_second_;
    std::array<double, kKinds> tokens_{};
    std::array<std::chrono::steady_clock::time_point, kKinds> last_{};
};

}  // namespace orvanel::transport

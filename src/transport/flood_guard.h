// Token buckets for the control frames a client may send without asking anything of the
// server: past its burst and rate a connection is ended rather than served. And for its calls
// refused for want of request memory (each costs the server a call's setup and a reply): the
// server's state refuses them, not anything the client did wrong, so past their burst the
// connection is not ended but owes a token for each, and is not read again until the refill has
// paid them all. A read brings many calls at once: a pause of one token per read would let
// through a read's worth of refusals per token.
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

    // Takes a token of `kind` whether or not one is left; until when the refill has paid what it
    // owes (the clock's epoch while it owes nothing; never at a rate of 0).
    std::chrono::steady_clock::time_point owe(Kind kind) {
        if (allow(kind)) return {};
        tokens_[kind] -= 1;
        if (per_second_ == 0) return std::chrono::steady_clock::time_point::max();
        const std::chrono::duration<double> wait(-tokens_[kind] / per_second_);
        return last_[kind] + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }

private:
    uint32_t burst_;
    uint32_t per_second_;
    std::array<double, kKinds> tokens_{};
    std::array<std::chrono::steady_clock::time_point, kKinds> last_{};
};

}  // namespace orvanel::transport

// An unsigned 128-bit number kept as two 64-bit halves (episode ids); stored low half first.
#pragma once

#include <compare>
#include <cstdint>

namespace orvanel {

struct U128 {
    uint64_t low = 0;
    uint64_t high = 0;

    // Ordered as the number: high half first.
    friend constexpr std::strong_ordering operator<=>(const U128& a, const U128& b) {
        if (auto c = a.high <=> b.high; c != 0) return c;
        return a.low <=> b.low;
    }
    friend constexpr bool operator==(const U128&, const U128&) = default;
};

}  // namespace orvanel

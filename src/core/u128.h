// An unsigned 128-bit number kept as two 64-bit halves (episode and intent ids); stored low
// half first.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace orvanel {

struct U128 {
    uint64_t low = 0;
    uint64_t high = 0;

    constexpr bool is_zero() const { return low == 0 && high == 0; }

    // Ordered as the number: high half first.
    friend constexpr std::strong_ordering operator<=>(const U128& a, const U128& b) {
        if (auto c = a.high <=> b.high; c != 0) return c;
        return a.low <=> b.low;
    }
    friend constexpr bool operator==(const U128&, const U128&) = default;

    template <typename H>
    friend H AbslHashValue(H h, const U128& u) {
        return H::combine(std::move(h), u.low, u.high);
    }
};

}  // namespace orvanel

template <>
struct std::hash<orvanel::U128> {
    size_t operator()(const orvanel::U128& u) const noexcept {
        return std::hash<uint64_t>{}(u.low ^ (u.high * 0x9E3779B97F4A7C15ull));
    }
};

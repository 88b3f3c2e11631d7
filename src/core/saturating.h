// Integer arithmetic that stops at the type's bounds instead of wrapping: counters that must
// never turn over and time windows computed from untrusted values.
#pragma once

#include <concepts>
#include <limits>

namespace orvanel {

template <std::integral T>
constexpr T saturating_add(T a, T b) {
    T out;
    if (__builtin_add_overflow(a, b, &out))
        return b < T{0} ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return out;
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
    T out;
    if (__builtin_sub_overflow(a, b, &out))
        return b > T{0} ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return out;
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
    T out;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < T{0}) != (b < T{0}) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return out;
}

}  // namespace orvanel

// Episode ids: unsigned 128-bit numbers stored as 16 little-endian bytes, and the generator of
// fresh time-ordered ids (48-bit milliseconds over 80 random bits).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace orvanel::episode {

struct EpisodeUlid {
    uint64_t lo = 0;
    uint64_t hi = 0;

    // The first 16 bytes of `bytes`, least significant byte first; the caller checks the length.
    static EpisodeUlid from_le_bytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, 16> to_le_bytes() const;

    constexpr bool is_zero() const { return lo == 0 && hi == 0; }
    std::string debug_string() const;  // "EpisodeUlid(<decimal>)"
    std::string hex() const;           // lower-case, no prefix, no leading zeros ("0" for zero)

    // Ordered as an unsigned 128-bit number: high half first.
    friend constexpr std::strong_ordering operator<=>(const EpisodeUlid& a, const EpisodeUlid& b) {
        if (auto c = a.hi <=> b.hi; c != 0) return c;
        return a.lo <=> b.lo;
    }
    friend constexpr bool operator==(const EpisodeUlid&, const EpisodeUlid&) = default;

    template <typename H>
    friend H AbslHashValue(H h, const EpisodeUlid& u) {
        return H::combine(std::move(h), u.lo, u.hi);
    }
};

// A fresh id: Unix time in milliseconds in the top 48 bits, 80 bits from the system's
// cryptographic random source below it.
EpisodeUlid new_ulid();
// The same layout from given parts (the generator's pure half, for tests).
EpisodeUlid make_ulid(uint64_t unix_millis, std::span<const uint8_t, 10> random);

}  // namespace orvanel::episode

template <>
struct std::hash<orvanel::episode::EpisodeUlid> {
    size_t operator()(const orvanel::episode::EpisodeUlid& u) const noexcept {
        return std::hash<uint64_t>{}(u.lo ^ (u.hi * 0x9E3779B97F4A7C15ull));
    }
};

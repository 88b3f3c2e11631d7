// property_value_hash: two 64-bit lanes folded by 128-bit multiplies over 16-byte blocks.
#include "index/property_hash.h"

#include "core/bytes.h"

namespace orvanel::index {
namespace {

// Hashes a text by folding it into two seeded lanes, with a final mix that also takes in the
// length. Stored snapshots hold these results, so changing a constant, load or shift here would
// orphan their keys.
constexpr uint64_t kS0 = 0x243f6a8885a308d3ull;
constexpr uint64_t kS1 = 0x13198a2e03707344ull;
constexpr uint64_t kP = 0xa4093822299f31d0ull;
constexpr uint64_t kK = 0xf1357aea2e62a9c5ull;

inline uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

}  // namespace

uint64_t property_value_hash(std::string_view text) {
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    uint64_t s0 = kS0, s1 = kS1;
    if (n >= 17) {
        // Stops before the last 16 bytes, which the tail loads take, overlapping if needed: n = 33
        // folds offsets 0 and 16, then reads 17..32.
        for (size_t o = 0; o < n - 16; o += 16) {
            const uint64_t t = mix(s0 ^ load_le<uint64_t>(b + o), load_le<uint64_t>(b + o + 8) ^ kP);
            s0 = s1;
            s1 = t;
        }
        s0 ^= load_le<uint64_t>(b + n - 16);
        s1 ^= load_le<uint64_t>(b + n - 8);
    } else if (n >= 8) {
        s0 ^= load_le<uint64_t>(b);
        s1 ^= load_le<uint64_t>(b + n - 8);
    } else if (n >= 4) {
        s0 ^= load_le<uint32_t>(b);
        s1 ^= load_le<uint32_t>(b + n - 4);
    } else if (n >= 1) {
        s0 ^= b[0];
        s1 ^= uint64_t{b[n - 1]} << 8 | b[n / 2];
    }
    // The length separates texts whose lanes match, such as "a" and "aa".
    uint64_t h = (mix(s0, s1) ^ n) * kK;
    return h << 26 | h >> 38;
}

}  // namespace orvanel::index

// Protobuf wire-format primitives: wire types and their names, varints, zigzag, fixed values.
// Writers work on raw pointers into buffers that the caller sized with the *_len helpers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvanel::wire {

enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// The names that decode failure texts use.
std::string_view wire_type_name(WireType type);

constexpr uint32_t make_key(uint32_t number, WireType type) {
    return (number << 3) | static_cast<uint32_t>(type);
}

// Number of 7-bit groups needed for v (at least 1, at most 10).
constexpr size_t varint_len(uint64_t v) {
    // (index of the top bit * 9 + 73) / 64 maps bit indexes 0..63 onto 1..10 groups.
    return static_cast<size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}

constexpr uint64_t zigzag_encode(int64_t n) {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t zigzag_decode(uint64_t n) {
    return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1);
}

inline uint8_t* put_varint(uint8_t* out, uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
}

inline uint8_t* put_fixed32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out + 4;
}
inline uint8_t* put_fixed64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out + 8;
}
inline uint8_t* put_raw(uint8_t* out, const void* data, size_t n) {
    if (n) std::memcpy(out, data, n);
    return out + n;
}

inline uint32_t load_fixed32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_fixed64(const uint8_t* p) {
    return uint64_t{load_fixed32(p)} | uint64_t{load_fixed32(p + 4)} << 32;
}

// Reads one varint at p, never past end: at most 10 bytes, the 10th 0 or 1; redundant zero
// groups are accepted. Returns the position after it, or nullptr when the varint is invalid.
inline const uint8_t* get_varint(const uint8_t* p, const uint8_t* end, uint64_t& out) {
    if (p < end && *p < 0x80) [[likely]] {
        out = *p;
        return p + 1;
    }
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == end) return nullptr;
        uint8_t b = *p++;
        if (i == 9 && b > 1) return nullptr;
        v |= uint64_t{b & 0x7Fu} << (7 * i);
        if (b < 0x80) {
            out = v;
            return p;
        }
    }
    return nullptr;  // an 11th byte would be needed
}

}  // namespace orvanel::wire

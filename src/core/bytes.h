// Little-endian integer coding over byte buffers; readers assume the caller checked the length.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace orvanel {

// Works through uint64_t, so T may be at most 8 bytes wide. The uint16_t 0x1234 is appended as 34
// 12, whatever the host's byte order.
template <typename T>
inline void put_le(std::vector<uint8_t>& out, T value) {
    uint8_t buf[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<uint8_t>(uint64_t(value) >> (8 * i));
    out.insert(out.end(), buf, buf + sizeof(T));
}
// Overwrites sizeof(T) bytes in place, so `dst` must already have room for them.
template <typename T>
inline void store_le(uint8_t* dst, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = static_cast<uint8_t>(uint64_t(value) >> (8 * i));
}
// Reads byte by byte, so `src` needs no alignment. Each byte is widened to 64 bits first, since
// the shift reaches 56 for an 8-byte T.
template <typename T>
inline T load_le(const uint8_t* src) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{src[i]} << (8 * i);
    return static_cast<T>(v);
}

inline void put_u16(std::vector<uint8_t>& o, uint16_t v) {
    put_le(o, v);
}
inline void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    put_le(o, v);
}
inline void put_u64(std::vector<uint8_t>& o, uint64_t v) {
    put_le(o, v);
}
inline void put_i64(std::vector<uint8_t>& o, int64_t v) {
    put_le(o, static_cast<uint64_t>(v));
}
// Stores the bit pattern, not a converted number: 1.0f becomes 00 00 80 3F, and negative zero
// keeps its sign.
inline void put_f32(std::vector<uint8_t>& o, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_le(o, bits);
}
inline void put_bytes(std::vector<uint8_t>& o, std::span<const uint8_t> b) {
    o.insert(o.end(), b.begin(), b.end());
}

// `at` is a byte offset, not an element index: in a 10-byte span the last valid one here is 8.
inline uint16_t get_u16(std::span<const uint8_t> b, size_t at) {
    return load_le<uint16_t>(b.data() + at);
}
inline uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
    return load_le<uint32_t>(b.data() + at);
}
inline uint64_t get_u64(std::span<const uint8_t> b, size_t at) {
    return load_le<uint64_t>(b.data() + at);
}
inline int64_t get_i64(std::span<const uint8_t> b, size_t at) {
    return static_cast<int64_t>(load_le<uint64_t>(b.data() + at));
}
inline float get_f32(std::span<const uint8_t> b, size_t at) {
    uint32_t bits = get_u32(b, at);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// Borrows the characters without copying, so the string must outlive the span.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace orvanel

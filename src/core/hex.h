// Bytes as lowercase hexadecimal text: two digits per byte, high digit first, in input order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvanel {

// Writes 2 * bytes.size() characters to `out`.
inline void hex_lower_into(std::span<const uint8_t> bytes, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 15];
    }
}

inline std::string hex_lower(std::span<const uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    hex_lower_into(bytes, out.data());
    return out;
}

}  // namespace orvanel

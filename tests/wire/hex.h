// Hex helpers for wire tests: bytes written as "0A 02 08 01" and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::wire::testing {

// Turns hex text into bytes and bytes into spaced uppercase pairs, so that tests can state and
// compare wire data as text.
inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        // Any other character is a separator, even inside a pair: "0 A" gives the byte 0A. An
        // unpaired last digit yields no byte.
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The space goes before all but the first pair, so empty input gives an empty string.
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The first argument is a copy, so the caller's vector stays unchanged.
inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace orvanel::wire::testing

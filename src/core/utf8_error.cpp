#include "core/utf8_error.h"

namespace orvanel {

std::string Utf8Error::description() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return Utf8Error{i, 1};
        }
        // The bad sequence is the longest prefix that could still have begun a character:
        // it ends at the first byte that does not fit, or is incomplete at the end of input.
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const unsigned char b = s[i + k];
            const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
            if (!fits) return Utf8Error{i, static_cast<uint8_t>(k)};
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace orvanel

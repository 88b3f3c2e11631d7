#include "episode/utf8_error.h"

#include <cstdint>

#include "core/utf8.h"

namespace orvanel::episode {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the character starting with `first`: 1 to 4, or 0 for a byte that cannot start one.
int char_width(uint8_t first) {
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

// Whether `second` may follow `first` (the ranges that exclude overlongs, surrogates and
// values above U+10FFFF).
bool second_ok(uint8_t first, uint8_t second) {
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_continuation(second);
    }
}

}  // namespace

std::optional<std::string> utf8_error_text(std::string_view text) {
    size_t at = utf8_valid_prefix(text);
    if (at == text.size()) return std::nullopt;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t left = text.size() - at;
    auto invalid = [&](int len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
               std::to_string(at);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };

    int width = char_width(s[at]);
    if (width <= 1) return invalid(1);
    // Each following byte is checked in turn; running out of input first means "incomplete".
    if (left < 2) return incomplete();
    if (!second_ok(s[at], s[at + 1])) return invalid(1);
    for (int k = 2; k < width; ++k) {
        if (left < static_cast<size_t>(k) + 1) return incomplete();
        if (!is_continuation(s[at + k])) return invalid(k);
    }
    return invalid(width);  // unreachable for input the prefix scan rejected; kept total
}

}  // namespace orvanel::episode

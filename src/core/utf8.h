// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvanel {
bool is_valid_utf8(std::string_view text);
// Length of the longest valid prefix; equals text.size() when the whole text is valid.
size_t utf8_valid_prefix(std::string_view text);
// Largest n <= limit such that text[0..n) does not end inside a character (text must be valid).
size_t utf8_floor_boundary(std::string_view text, size_t limit);
}  // namespace orvanel

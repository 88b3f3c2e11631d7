// Where and why a byte string fails UTF-8 validation, in the validator's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanel::episode {

// nullopt for valid text; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (the input ends inside a character).
std::optional<std::string> utf8_error_text(std::string_view text);

}  // namespace orvanel::episode

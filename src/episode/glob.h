// Byte-wise glob test for actor patterns: `*` any run of bytes, `?` exactly one byte.
#pragma once

#include <string_view>

namespace orvanel::episode {

// Case-sensitive, no escapes, no classes; the whole text must match.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orvanel::episode

// The quoted debug form of a text: double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace orvanel {
// "a\"b" for a"b; \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);
}

// How texts quote values: the debug form of a text, and the hex form of a magic or checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanel {
// "a\"b" for a"b; \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);
// Eight lowercase hex digits, zero-padded, no prefix: how texts quote magics and checksums.
std::string hex8(uint32_t value);
}

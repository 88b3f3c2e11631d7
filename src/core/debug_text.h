// How texts quote values: one quoting routine with the three styles the system writes (the
// debug form of a text, TOML basic strings, JSON strings), and the hex form of a magic or
// checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanel {

// What a style writes for the bytes it does not copy. Every style writes \" and \\, and \n,
// \r and \t; the rest of the control characters differ.
struct QuoteStyle {
    bool backspace_formfeed;  // \b and \f
    bool nul_short;           // \0
    bool escape_del;          // 0x7F is escaped too, else copied
    const char* hex_format;   // printf format of any other control character
};
// \0 and \u{1b}-style escapes.
inline constexpr QuoteStyle kDebugQuote{false, true, true, "\\u{%x}"};
// A TOML basic string.
inline constexpr QuoteStyle kTomlQuote{true, false, true, "\\u%04X"};
// A JSON string.
inline constexpr QuoteStyle kJsonQuote{true, false, false, "\\u%04x"};

// Appends `text` between double quotes, escaped in `style`; other bytes are copied as they are.
void append_quoted(std::string& out, std::string_view text, const QuoteStyle& style);

// "a\"b" for a"b; \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);
// Eight lowercase hex digits, zero-padded, no prefix: how texts quote magics and checksums.
std::string hex8(uint32_t value);

}  // namespace orvanel

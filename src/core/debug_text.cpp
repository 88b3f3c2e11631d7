/*
 * Turns values into printable text for messages and written files. append_quoted walks the text
 * byte by byte: a byte with a short escape in the given style is finished inside the switch, and
 * the rest fall through to the hex-or-copy step below it. debug_quote is that routine with a fixed
 * style and a fresh string.
 */
#include "core/debug_text.h"

#include <cstdio>

namespace orvanel {

std::string hex8(uint32_t value) {
    static const char* digits = "0123456789abcdef";
    std::string out(8, '0');
    // Fills from the last digit back, so 0x1f gives 0000001f.
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = digits[value & 15];
    return out;
}

void append_quoted(std::string& out, std::string_view text, const QuoteStyle& style) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Unsigned, so UTF-8 bytes from 0x80 up don't turn negative and pass for control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                if (style.backspace_formfeed) {
                    out += "\\b";
                    continue;
                }
                break;
            case '\f':
                if (style.backspace_formfeed) {
                    out += "\\f";
                    continue;
                }
                break;
            case '\0':
                if (style.nul_short) {
                    out += "\\0";
                    continue;
                }
                break;
            default:
                break;
        }
        if (c < 0x20 || (c == 0x7f && style.escape_del)) {
            char buf[12];
            std::snprintf(buf, sizeof buf, style.hex_format, static_cast<unsigned>(c));
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

std::string debug_quote(std::string_view text) {
    std::string out;
    append_quoted(out, text, kDebugQuote);
    return out;
}

}  // namespace orvanel

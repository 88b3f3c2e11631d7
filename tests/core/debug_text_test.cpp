// The three quoting styles over the bytes where they differ, against the bytes each wrote
// before they shared one routine (manifest.toml and audit lines are on disk).
#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace orvanel {
namespace {

TEST(AppendQuoted, EachStyleEscapesItsOwnControlCharacters) {
    const std::string text = std::string("a\"\\\n\r\t\b\f", 8) + std::string(1, '\0') + "\x01\x1b\x7f\xc3\xa9";
    struct Case {
        const char* name;
        const QuoteStyle& style;
        std::string want;
    };
    const Case cases[] = {
        {"debug", kDebugQuote,
         R"("a\"\\\n\r\t\u{8}\u{c}\0\u{1}\u{1b}\u{7f})"
         "\xc3\xa9\""},
        {"toml", kTomlQuote,
         R"("a\"\\\n\r\t\b\f\u0000\u0001\u001B\u007F)"
         "\xc3\xa9\""},
        {"json", kJsonQuote,
         R"("a\"\\\n\r\t\b\f\u0000\u0001\u001b)"
         "\x7f\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        std::string out = "x=";
        append_quoted(out, text, c.style);
        EXPECT_EQ(out, "x=" + c.want) << c.name;
    }
    EXPECT_EQ(debug_quote(text), cases[0].want);
}

}  // namespace
}  // namespace orvanel

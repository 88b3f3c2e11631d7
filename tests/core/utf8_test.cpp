#include <gtest/gtest.h>

#include "core/utf8.h"

namespace orvanel {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string text;
        bool valid;
        size_t prefix;
    };
    std::vector<Case> cases = {
        {"", true, 0},
        {"plain ascii", true, 11},
        {"h\xC3\xA9llo", true, 6},
        {"\xE2\x82\xAC", true, 3},        // U+20AC
        {"\xF0\x9F\x98\x80", true, 4},    // U+1F600
        {"\xF4\x8F\xBF\xBF", true, 4},    // U+10FFFF
        {"a\xF4\x90\x80\x80", false, 1},  // above U+10FFFF
        {"a\xC0\xAF", false, 1},          // overlong
        {"\xE0\x80\xAF", false, 0},       // overlong 3-byte
        {"ab\xED\xA0\x80", false, 2},     // surrogate
        {"\xC3", false, 0},               // truncated
        {"ok\x80", false, 2},             // stray continuation
        {"\xFF", false, 0},
        {std::string("nul\0ok", 6), true, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_valid_prefix(c.text), c.prefix) << c.text;
    }
}

TEST(Utf8, FloorBoundary) {
    std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
    EXPECT_EQ(utf8_floor_boundary(s, 0), 0u);
    EXPECT_EQ(utf8_floor_boundary(s, 1), 1u);
    EXPECT_EQ(utf8_floor_boundary(s, 2), 1u);
    EXPECT_EQ(utf8_floor_boundary(s, 3), 3u);
    EXPECT_EQ(utf8_floor_boundary(s, 5), 3u);
    EXPECT_EQ(utf8_floor_boundary(s, 6), 6u);
    EXPECT_EQ(utf8_floor_boundary(s, 100), 6u);
}

}  // namespace
}  // namespace orvanel

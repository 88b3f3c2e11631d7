/*
 * Pins three views of UTF-8 validity: how many leading bytes of a string are valid, where a cut
 * may fall without splitting a character, and how the first bad sequence is described. The
 * validity and error tests are tables run through one loop, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "core/utf8_error.h"

namespace orvanel {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string text;
        bool valid;
        // Counted in bytes, not characters: "h\xC3\xA9llo" gives 6 for five characters, and a bad
        // sequence adds nothing, so "ab\xED\xA0\x80" gives 2.
        size_t prefix;
    };
    // The row with an embedded NUL passes its length, since a std::string built from the bare
    // literal would end after three bytes.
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
    // Characters start at bytes 0, 1 and 3 and the string ends at 6, so offset 5 moves back to 3
    // and 100 becomes 6.
    std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
    EXPECT_EQ(utf8_floor_boundary(s, 0), 0u);
    EXPECT_EQ(utf8_floor_boundary(s, 1), 1u);
    EXPECT_EQ(utf8_floor_boundary(s, 2), 1u);
    EXPECT_EQ(utf8_floor_boundary(s, 3), 3u);
    EXPECT_EQ(utf8_floor_boundary(s, 5), 3u);
    EXPECT_EQ(utf8_floor_boundary(s, 6), 6u);
    EXPECT_EQ(utf8_floor_boundary(s, 100), 6u);
}

TEST(Utf8Error, DescribesTheFirstBadSequence) {
    struct Case {
        std::string_view bytes;
        // The count covers the bytes that could still begin a character, and at least one: E1 80
        // 41 gives 2, because 41 cannot continue it. "Incomplete" needs input that ends while
        // still possible, so E0 80 is invalid instead: 80 may not follow E0.
        const char* description;  // nullptr: valid
    } cases[] = {
        {"", nullptr},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", nullptr},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
        {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
        {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad before the end
    };
    for (const auto& c : cases) {
        auto e = find_utf8_error(c.bytes);
        if (!c.description) {
            EXPECT_FALSE(e) << c.bytes;
            continue;
        }
        // An ASSERT, because the next line dereferences e; a failure here also leaves the later
        // rows unrun.
        ASSERT_TRUE(e) << c.bytes;
        EXPECT_EQ(e->description(), c.description);
    }
}

}  // namespace
}  // namespace orvanel

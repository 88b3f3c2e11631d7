// v1 decoding: what is accepted, what is refused and where, and the clock lengths of contents.
#include "ydoc/update.h"

#include "ydoc/struct_reader.h"

#include <gtest/gtest.h>

#include "outcome.h"

#include "v1_fixtures.h"

namespace orvanel::ydoc {
namespace {

using namespace test;

// The section header takes four one-byte varuints (one section, one struct, client 5, clock 0), so
// the item's info byte is always at byte 4. Refusals that concern the struct as a whole report
// that offset.
std::vector<uint8_t> one_item(std::initializer_list<uint8_t> info_and_parent, Bytes content) {
    Bytes b = section(Bytes{}.u(1), 1, 5, 0).raw(info_and_parent);
    b.b.insert(b.b.end(), content.b.begin(), content.b.end());
    return no_deletes(b);
}
// An item under the root type "t" with the given content ref and body.
std::vector<uint8_t> rooted(uint8_t ref, Bytes body) {
    // The info byte and the parent fill bytes 4 to 7, so the body starts at byte 8. A content
    // count written there puts the first value at byte 9.
    return one_item({ref, 1, 1, 't'}, body);
}

std::vector<uint8_t> nested_any(size_t depth) {
    Bytes body = Bytes{}.u(1);
    // Each pair opens a list with one element, and the next pair is that element. The pairs start
    // at byte 9, so number 10,001 sits at 9 + 2 * 10,000 = 20009, the offset expected when the
    // nesting limit is passed.
    for (size_t i = 0; i < depth; ++i) body.raw({117, 1});
    body.raw({120});
    return rooted(8, body);
}

// Limits are checked from both sides: 2^53-1 and 10,000 levels pass, 2^53 and 10,001 levels fail.
// The offset in a refusal is part of the expected text, so changing a fixture's byte layout also
// changes the expected strings.
TEST(Update, AcceptsAndRefusesWithOffsets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string refusal;  // empty: accepted
    };
    // The clock row starts at byte 11 because the largest allowed clock needs eight varuint bytes
    // after three header bytes. 0xe0 has zero in its low five bits and passes as a GC, while 0x2a
    // is a skip (10) with an extra bit and is refused. An origin, right origin or parent of the
    // same client must lie before the struct itself; one of another client may lie ahead, since
    // decoding does not need that struct to be present. "undefined" passes as an element of JSON
    // content but not as an embed.
    const Case cases[] = {
        {"empty input", {}, "unexpected end of update at byte 0"},
        {"minimal", {0, 0}, ""},
        {"trailing bytes", {0, 0, 0xff, 0xff}, ""},
        {"truncated delete set", {0}, "unexpected end of update at byte 1"},
        {"2^53 - 1", Bytes{}.u(1).u(0).u(kMaxSafeInteger).u(0).u(0), ""},
        {"2^53", Bytes{}.raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}), "integer above 2^53-1 at byte 0"},
        {"endless varuint", std::vector<uint8_t>(12, 0x80), "integer encoding too long at byte 0"},
        {"struct kind 11", no_deletes(section(Bytes{}.u(1), 1, 5, 0).raw({11})), "unknown struct kind at byte 4"},
        {"skip with flag bits", no_deletes(section(Bytes{}.u(1), 1, 5, 0).raw({0x2a, 1})),
         "unknown struct kind at byte 4"},
        {"GC with flag bits", no_deletes(section(Bytes{}.u(1), 1, 5, 0).raw({0xe0, 1})), ""},
        {"zero-length GC", no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 0)), "zero-length struct at byte 4"},
        {"empty string item", rooted(4, Bytes{}.str("")), "zero-length struct at byte 4"},
        {"clock past 2^53 - 1", no_deletes(gc(section(Bytes{}.u(1), 1, 5, kMaxSafeInteger), 1)),
         "clock range past 2^53-1 at byte 11"},
        {"invalid UTF-8", rooted(4, Bytes{}.raw({2, 0xc3, 0x28})), "invalid UTF-8 in string at byte 8"},
        {"JSON", rooted(2, Bytes{}.u(3).str("{\"a\": [1, -2.5e3, \"\\u00e9\"]}").str("undefined").str(" null ")), ""},
        {"bad JSON", rooted(2, Bytes{}.u(2).str("true").str("{x}")), "invalid JSON content at byte 14"},
        {"trailing comma", rooted(2, Bytes{}.u(1).str("[1,]")), "invalid JSON content at byte 9"},
        {"JSON nesting 10000", rooted(2, Bytes{}.u(1).str(std::string(10'000, '[') + std::string(10'000, ']'))), ""},
        {"JSON nesting 10001", rooted(2, Bytes{}.u(1).str(std::string(10'001, '[') + std::string(10'001, ']'))),
         "JSON nesting deeper than 10000 at byte 9"},
        {"embed undefined", rooted(5, Bytes{}.str("undefined")), "invalid JSON content at byte 8"},
        {"Any scalars",
         rooted(
             8,
             Bytes{}
                 .u(9)
                 .raw({127, 126, 125, 0x41, 121, 120, 124, 0, 0, 0, 0, 116, 0})
                 .raw({119, 1, 'x', 122, 1, 2, 3, 4, 5, 6, 7, 8})),
         ""},
        {"Any object", rooted(8, Bytes{}.u(1).raw({118, 2, 1, 'a', 117, 0, 1, 'b', 118, 0})), ""},
        {"Any tag 0x05", rooted(8, Bytes{}.u(1).raw({5})), "unknown Any tag at byte 9"},
        {"Any nesting 10000", nested_any(10'000), ""},
        {"Any nesting 10001", nested_any(10'001), "Any nesting deeper than 10000 at byte 20009"},
        {"type ref 7", rooted(7, Bytes{}.u(7)), "unknown type ref at byte 8"},
        {"XML element", rooted(7, Bytes{}.u(3).str("p")), ""},
        {"subdocument", rooted(9, Bytes{}.str("guid").raw({118, 0})), ""},
        {"subdocument null options", rooted(9, Bytes{}.str("guid").raw({126})),
         "null or undefined subdocument options at byte 13"},
        {"subdocument undefined options", rooted(9, Bytes{}.str("guid").raw({127})),
         "null or undefined subdocument options at byte 13"},
        {"own origin", no_deletes(text_after(section(Bytes{}.u(1), 1, 5, 0), 5, 0, "a")),
         "origin at or after its own struct at byte 4"},
        {"own right origin", one_item({0x44, 5, 2}, Bytes{}.str("a")),
         "right origin at or after its own struct at byte 4"},
        {"own parent", one_item({0x04, 0, 5, 0}, Bytes{}.str("a")), "parent at or after its own struct at byte 4"},
        {"other client's origin ahead", no_deletes(text_after(section(Bytes{}.u(1), 1, 5, 0), 6, 9, "a")), ""},
        {"zero-length delete range", Bytes{}.u(0).u(1).u(5).u(1).u(3).u(0), "zero-length delete range at byte 4"},
        {"delete range past 2^53 - 1", Bytes{}.u(0).u(1).u(5).u(1).u(kMaxSafeInteger).u(1),
         "clock range past 2^53-1 at byte 4"},
    };
    // The helper uses only non-fatal checks, so a failing row is reported by name and the
    // remaining rows still run.
    for (const auto& c : cases) test::expect_outcome(decode_update(c.bytes), c.refusal, c.name);
}

TEST(Update, ContentLengthsAreClockUnits) {
    // a, U+1F600 (two UTF-16 units), e-acute: 4 units from 8 bytes.
    const std::vector<uint8_t> text = rooted(4, Bytes{}.str("a\xf0\x9f\x98\x80\xc3\xa9"));
    ASSERT_TRUE(decode_update(text));
    EXPECT_EQ(StructReader(text).next()->length, 4u);

    // Only the section header carries a clock, 3 here; each later clock is the previous one plus
    // the previous length: 3 + 2 = 5, 5 + 7 = 12, 12 + 2 = 14. Every item's origin is the last
    // unit of the struct before it, such as (9,11) for the item at 12, which keeps it below the
    // item's own clock.
    auto many = section(Bytes{}.u(1), 4, 9, 3);
    many = gc(many, 2);
    many.raw({0x81}).u(9).u(4).u(7);                   // deleted run of 7 after (9,4)
    many.raw({0x88}).u(9).u(11).u(2).raw({120, 121});  // two Any values
    many.raw({0x83}).u(9).u(13).str("xyz");            // binary: one unit
    const std::vector<uint8_t> bytes = no_deletes(many);
    auto u = decode_update(bytes);
    ASSERT_TRUE(u);
    ASSERT_EQ(u->struct_count, 4u);
    const uint64_t clocks[] = {3, 5, 12, 14}, lengths[] = {2, 7, 2, 1};
    StructReader structs(bytes);
    for (size_t i = 0; i < 4; ++i) {
        const Struct* s = structs.next();
        EXPECT_EQ(s->clock, clocks[i]);
        EXPECT_EQ(s->length, lengths[i]);
    }
    // The reader signals the end of the structs with null and does not go on into the delete set.
    EXPECT_EQ(structs.next(), nullptr);
    // With no trailing bytes, the decoded end, delete set included, is the full size.
    EXPECT_EQ(u->end, bytes.size());
}

}  // namespace
}  // namespace orvanel::ydoc

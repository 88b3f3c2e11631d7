// The generic decoder and encoder on a fixture message with one field of every kind.
#include <gtest/gtest.h>

#include <cmath>

#include "hex.h"
#include "sample_message.h"
#include "wire/codec.h"

namespace orvanel::wire {
namespace {

using testing::concat;
using testing::hex;
using testing::Inner;
using testing::Sample;
using testing::to_hex;

// Yields a fixed marker when the decode succeeds, so an input that should fail but decodes shows
// up as a text mismatch rather than as a read of an error that isn't there.
std::string decode_error_text(const std::vector<uint8_t>& bytes) {
    auto r = decode<Sample>(bytes);
    return r ? std::string("<decoded>") : r.error().text();
}

// Groups of field 50 nested n deep around `inside`.
std::vector<uint8_t> nested_groups(int n, const std::vector<uint8_t>& inside) {
    // The key 93 03 is the varint 403, which is 50 * 8 + 3, a start-group key; 94 03 is 404, the
    // matching end-group key. As both use one field number, the openings and closings pair up at
    // any depth.
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out = concat(out, hex("93 03"));
    out = concat(out, inside);
    for (int i = 0; i < n; ++i) out = concat(out, hex("94 03"));
    return out;
}

// Takes the key by value because the length and then the value are appended to that copy. Ten
// bytes hold the longest varint of a 64-bit size, at seven bits a byte.
std::vector<uint8_t> length_delimited(std::vector<uint8_t> key, const std::vector<uint8_t>& value) {
    uint8_t len[10];
    key.insert(key.end(), len, put_varint(len, value.size()));
    return concat(key, value);
}

// Failures inside a declared field carry its name, and a nested one puts the innermost field
// first, as in "Inner.s: Sample.inner: ". Bad keys and failures while skipping undeclared fields
// have no such path.
TEST(WireDecode, FailureTable) {
    const std::string p = "failed to decode Protobuf message: ";
    // `text` is the expected failure without the common prefix; `what` only labels the case when
    // it fails.
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Two length failures are told apart here. When the input itself runs out, the result is a
    // buffer underflow: 5A 05 08 01 promises five bytes and has two. When the bytes exist but lie
    // beyond an enclosing length, it is "delimited length exceeded": 5A 01 08 80 01 ends its
    // message after the key 08, yet the varint reads on through 80 01. In the varint cases, nine
    // bytes carry 63 bits, so the tenth may add just one and 02 there is refused. A group left
    // open fails as an invalid varint, because the next key is read from empty input.
    std::vector<Case> cases = {
        {"tag 0", hex("00"), "invalid tag value: 0"},
        {"wire type 6 before tag 0", hex("06"), "invalid wire type value: 6"},
        {"wire type 7", hex("0F"), "invalid wire type value: 7"},
        {"key 2^32", hex("80 80 80 80 10"), "invalid key value: 4294967296"},
        {"key 2^33-1", hex("FF FF FF FF 1F"), "invalid key value: 8589934591"},
        {"key cut short", hex("80"), "invalid varint"},
        {"varint wants LEN", hex("0A 00"), "Sample.u64: invalid wire type: LengthDelimited (expected Varint)"},
        {"text as fixed32", hex("4D 00 00 00 00"),
         "Sample.text: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"message as group", hex("5B"), "Sample.inner: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"end group on declared", hex("0C"), "Sample.u64: invalid wire type: EndGroup (expected Varint)"},
        {"repeated varint as fixed32", hex("7D 00 00 00 00"),
         "Sample.r_u64: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"float as varint", hex("38 00"), "Sample.f32: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"two-byte key, wrong type", hex("C2 3E 00"),
         "Sample.far: invalid wire type: LengthDelimited (expected Varint)"},
        {"varint cut short", hex("08 80"), "Sample.u64: invalid varint"},
        {"10th varint byte 2", hex("08 FF FF FF FF FF FF FF FF FF 02"), "Sample.u64: invalid varint"},
        {"10th varint byte continues", hex("08 FF FF FF FF FF FF FF FF FF 81 00"), "Sample.u64: invalid varint"},
        {"float cut short", hex("3D 00 00"), "Sample.f32: buffer underflow"},
        {"double cut short", hex("41 00"), "Sample.f64: buffer underflow"},
        {"text longer than message", hex("4A 05 61"), "Sample.text: buffer underflow"},
        {"huge length", hex("52 FF FF FF FF FF FF FF FF FF 01"), "Sample.data: buffer underflow"},
        {"text not UTF-8", hex("4A 02 C3 28"), "Sample.text: invalid string value: data is not UTF-8 encoded"},
        {"optional text not UTF-8", hex("6A 01 FF"),
         "Sample.opt_text: invalid string value: data is not UTF-8 encoded"},
        {"nested text not UTF-8", hex("5A 04 12 02 C3 28"),
         "Inner.s: Sample.inner: invalid string value: data is not UTF-8 encoded"},
        {"nested length past end", hex("5A 05 08 01"), "Sample.inner: buffer underflow"},
        {"nested fields past length", hex("5A 02 12 03 61 62 63"), "Sample.inner: delimited length exceeded"},
        {"nested varint past length", hex("5A 01 08 80 01"), "Sample.inner: delimited length exceeded"},
        {"nested wrong type", hex("5A 02 0A 00"),
         "Inner.a: Sample.inner: invalid wire type: LengthDelimited (expected Varint)"},
        {"nested packed past length", hex("5A 03 1A 02 01"), "Inner.list: Sample.inner: buffer underflow"},
        {"repeated message element", hex("AA 01 03 12 01 FF"),
         "Inner.s: Sample.r_inner: invalid string value: data is not UTF-8 encoded"},
        {"oneof text member", hex("B2 01 01 FF"), "Sample.choice: invalid string value: data is not UTF-8 encoded"},
        {"oneof message member", hex("C2 01 03 12 01 FF"),
         "Inner.s: Sample.choice: invalid string value: data is not UTF-8 encoded"},
        {"packed floats run past end, more follows", hex("92 01 06 00 00 80 3F 00 00 08 01"),
         "Sample.r_f32: delimited length exceeded"},
        {"packed floats run past end at the end", hex("92 01 06 00 00 80 3F 00 00"), "Sample.r_f32: buffer underflow"},
        {"packed varint crosses run end", hex("7A 01 80 01"), "Sample.r_u64: delimited length exceeded"},
        {"packed run longer than message", hex("7A 02 80"), "Sample.r_u64: buffer underflow"},
        {"skipped varint cut short", hex("90 03 80"), "invalid varint"},
        {"skipped fixed64 cut short", hex("91 03 00 00"), "buffer underflow"},
        {"skipped fixed32 cut short", hex("95 03 00"), "buffer underflow"},
        {"skipped LEN too long", hex("92 03 05 01"), "buffer underflow"},
        {"end group outside a group", hex("94 03"), "unexpected end group tag"},
        {"group ended by another number", hex("93 03 08 01 9C 03"), "unexpected end group tag"},
        {"group never ended", hex("93 03 08 01"), "invalid varint"},
        {"tag 0 inside a group", hex("93 03 00"), "invalid tag value: 0"},
        {"field inside 100 groups", nested_groups(100, hex("08 01")), "recursion limit reached"},
        {"nested message spends budget", length_delimited(hex("5A"), nested_groups(99, hex("08 01"))),
         "Sample.inner: recursion limit reached"},
    };
    // A non-fatal check, so one wrong text doesn't hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(decode_error_text(c.bytes), p + c.text) << c.what;
}

// Index 0 of the oneof is its unset state; the members that can be sent start at index 1.
TEST(WireDecode, EmptyMessageIsAllAbsent) {
    auto s = decode<Sample>(std::vector<uint8_t>{});
    ASSERT_TRUE(s);
    EXPECT_TRUE(encode(*s).empty());
    EXPECT_FALSE(s->inner || s->opt_u64 || s->opt_text || s->opt_data);
    EXPECT_EQ(s->choice.index(), 0u);
}

// The last two inputs sit right at the recursion limit. A skipped field uses a level of its own,
// so 100 empty groups pass, and so does a field inside 99, while the failure table shows a field
// inside 100 being refused.
TEST(WireDecode, UndeclaredFieldsOfEveryWireTypeAreSkipped) {
    std::vector<std::vector<uint8_t>> skipped = {
        hex("90 03 96 01"),                             // varint
        hex("91 03 01 02 03 04 05 06 07 08"),           // fixed64
        hex("92 03 02 AA BB"),                          // LEN
        hex("95 03 01 02 03 04"),                       // fixed32
        hex("93 03 08 01 92 03 00 93 03 94 03 94 03"),  // group holding a group
        hex("F8 FF FF FF 0F 01"),                       // highest field number
        nested_groups(100, {}),                         // 100 empty groups
        nested_groups(99, hex("08 01")),                // a field inside 99 groups
    };
    for (const auto& s : skipped) {
        // Each skipped field sits between u64 = 7 and i64 = 9. Reading the 9 correctly shows that
        // the skip consumed exactly its own bytes, neither stopping early nor running into the
        // next key.
        auto r = decode<Sample>(concat(concat(hex("08 07"), s), hex("10 09")));
        ASSERT_TRUE(r) << to_hex(s) << ": " << r.error().text();
        EXPECT_EQ(r->u64, 7u);
        EXPECT_EQ(r->i64, 9);
    }
}

TEST(WireDecode, ScalarValues) {
    auto s =
        decode<Sample>(hex("20 FF FF FF FF FF FF FF FF FF 01"  // u32 = -1 as 10 bytes
                           "28 FE FF FF FF FF FF FF FF FF 01"  // i32 = -2 as 10 bytes
                           "18 03"                             // s64 zigzag -2
                           "10 FF FF FF FF FF FF FF FF FF 01"  // i64 = -1
                           "08 81 80 80 00"                    // u64 1 with redundant groups
                           "30 80 80 80 80 10"                 // bool 2^32
                           "3D 00 00 C0 3F"                    // 1.5f
                           "41 00 00 00 00 00 00 F8 BF"));     // -1.5
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u32, 4294967295u);
    EXPECT_EQ(s->i32, -2);
    // Zigzag maps the wire value 3 to -2: halving gives 1, and the set low bit inverts it.
    EXPECT_EQ(s->s64, -2);
    EXPECT_EQ(s->i64, -1);
    EXPECT_EQ(s->u64, 1u);
    // The low 32 bits of 2^32 are all zero, so this holds only if the full 64-bit value is tested
    // before narrowing to bool.
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->f32, 1.5f);
    EXPECT_EQ(s->f64, -1.5);
    EXPECT_TRUE(decode<Sample>(hex("30 02"))->flag);
}

TEST(WireDecode, RepeatedOccurrencesMerge) {
    // scalars and texts: last wins
    auto s = decode<Sample>(hex("08 01 08 02 4A 01 61 4A 01 62 4A 00 52 01 01"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u64, 2u);
    // Text arrives as "a", "b" and then empty; the empty occurrence replaces "b" instead of being
    // ignored.
    EXPECT_EQ(s->text, "");
    EXPECT_EQ(s->data, hex("01"));

    // a singular message merges: later scalars overwrite, lists append
    s = decode<Sample>(hex("5A 04 08 05 18 01 5A 05 12 01 78 18 02 5A 02 08 06"));
    ASSERT_TRUE(s && s->inner);
    // The three occurrences carry a = 5 with list 1, then s = "x" with list 2, then a = 6. Only a
    // is overwritten, and s survives the last occurrence, which doesn't mention it.
    EXPECT_EQ(*s->inner, (Inner{6, "x", {1, 2}}));

    // packed, unpacked, packed, an empty run: all in arrival order
    s =
        decode<Sample>(hex("7A 02 01 02 78 03 7A 00 7A 01 04 82 01 05 FF FF FF FF 1F 80 01 07"
                           "95 01 00 00 80 3F 92 01 04 00 00 00 40"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->r_u64, (std::vector<uint64_t>{1, 2, 3, 4}));
    // The packed element FF FF FF FF 1F is 2^33 - 1, and a 32-bit field keeps its low 32 bits,
    // giving 0xFFFFFFFF.
    EXPECT_EQ(s->r_u32, (std::vector<uint32_t>{0xFFFFFFFF, 7}));
    EXPECT_EQ(s->r_f32, (std::vector<float>{1.0f, 2.0f}));

    // repeated texts and messages: one element per occurrence, each from absent values
    s = decode<Sample>(hex("9A 01 00 9A 01 01 61 AA 01 02 08 01 AA 01 00"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->r_text, (std::vector<std::string>{"", "a"}));
    // The second element is empty and must not inherit a = 1 from the first, unlike a singular
    // message, which merges.
    EXPECT_EQ(s->r_inner, (std::vector<Inner>{{1, "", {}}, {}}));
}

TEST(WireDecode, OptionalAndOneofPresence) {
    auto s = decode<Sample>(hex("60 00 6A 00 72 00 5A 00"));
    ASSERT_TRUE(s);
    // An empty optional compares unequal to any plain value, so these comparisons check presence
    // as well as the zero or empty content.
    EXPECT_EQ(s->opt_u64, 0u);
    EXPECT_EQ(s->opt_text, "");
    EXPECT_EQ(s->opt_data, std::vector<uint8_t>{});
    EXPECT_EQ(s->inner, Inner{});

    // the member sent last is set
    s = decode<Sample>(hex("B2 01 01 61 B8 01 05"));
    // std::get throws if another member is held, so this also checks which member is set.
    EXPECT_EQ(std::get<2>(s->choice), 5u);
    // the member already set merges; another member replaces it with a fresh value
    s = decode<Sample>(hex("C2 01 02 08 01 C2 01 03 12 01 78"));
    EXPECT_EQ(std::get<3>(s->choice), (Inner{1, "x", {}}));
    s = decode<Sample>(hex("C2 01 02 08 01 B8 01 02 C2 01 03 12 01 78"));
    // The varint member in between discards the first message, so a is back at 0 rather than 1.
    EXPECT_EQ(std::get<3>(s->choice), (Inner{0, "x", {}}));
}

TEST(WireEncode, PresenceRules) {
    Sample s;
    EXPECT_EQ(to_hex(encode(s)), "");
    s.opt_u64 = 0;
    s.opt_text = "";
    s.inner.emplace();
    s.choice.emplace<2>(0);
    // Output follows field numbers (11, 12, 13, 23), not the order of assignment above. Explicitly
    // present fields are written even when zero or empty.
    EXPECT_EQ(to_hex(encode(s)), "5A 00 60 00 6A 00 B8 01 00");

    Sample z;
    z.f32 = -0.0f;  // compares equal to 0: left out
    z.f64 = -0.0;
    EXPECT_EQ(to_hex(encode(z)), "");
    // NaN compares unequal to 0, so unlike -0.0 it is written.
    z.f32 = std::nanf("");
    z.i32 = -1;  // sign-extended to 64 bits
    z.u32 = 0xFFFFFFFF;
    // The same all-ones 32 bits take five bytes as u32 but ten as i32, because of the sign
    // extension.
    EXPECT_EQ(to_hex(encode(z)), "20 FF FF FF FF 0F 28 FF FF FF FF FF FF FF FF FF 01 3D 00 00 C0 7F");

    Sample r;
    r.r_u64 = {1, 300};
    r.r_f32 = {1.0f};
    r.r_text = {"", "a"};
    r.r_inner = {Inner{}};
    r.far = 1;
    // Numeric lists go out packed: 300 is AC 02, so with the 1 the run is three bytes long. Empty
    // texts and messages in a list still get a key and a zero length, or the element count would
    // change on decoding.
    EXPECT_EQ(to_hex(encode(r)), "7A 03 01 AC 02 92 01 04 00 00 80 3F 9A 01 00 9A 01 01 61 AA 01 00 C0 3E 01");
    EXPECT_EQ(encoded_len(r), encode(r).size());

    // The byte already in the buffer shows that encode_field appends and leaves earlier content
    // alone.
    std::vector<uint8_t> out = {0xEE};
    encode_field(3, r, out);
    // One existing byte, one key byte and one length byte precede the body. A single length byte
    // is enough because the body is 25 bytes, under 128.
    EXPECT_EQ(out.size(), 1 + 2 + encode(r).size());
    // 1A is field 3 with the length-delimited wire type (3 * 8 + 2), and 19 is the body length 25
    // in hex. Adding a field to `r` changes that last byte.
    EXPECT_EQ(to_hex(out).substr(0, 8), "EE 1A 19");
}

}  // namespace
}  // namespace orvanel::wire

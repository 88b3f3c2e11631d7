// The shared messages: their exact bytes, presence, merging and decode error chains.
#include <gtest/gtest.h>

#include "hex.h"
#include "request_fixture.h"
#include "wire/messages.h"

namespace orvanel::wire {
namespace {

using testing::CreateRequest;
using testing::hex;
using testing::RidRequest;
using testing::to_hex;

// Pins the wire format of the shared messages with hand-written bytes, without libprotobuf. The
// tests go from exact encodings and the header's size limit to decoding rules, then to the field
// paths in error texts and a full round trip. Values of the oneof are built by variant index, so
// each case states which member it selects.
PropertyValue pv(PropertyValue::Value v) {
    return PropertyValue{std::move(v)};
}

TEST(SharedMessages, WorkedExampleBytes) {
    struct Case {
        std::string what;
        PropertyValue value;
        std::string bytes;  // the PropertyValue alone
    };
    // A selected member is written even when it holds zero, false or nothing; without a member
    // there are no bytes at all. Integers are zigzag coded, so 0 becomes 00 and -1 becomes 01.
    std::vector<Case> cases = {
        {"int 0", pv(PropertyValue::Value(std::in_place_index<2>, 0)), "10 00"},
        {"int -1 zigzag", pv(PropertyValue::Value(std::in_place_index<2>, -1)), "10 01"},
        {"bool false", pv(PropertyValue::Value(std::in_place_index<4>, false)), "20 00"},
        {"empty text", pv(PropertyValue::Value(std::in_place_index<1>, "")), "0A 00"},
        {"empty bytes", pv(PropertyValue::Value(std::in_place_index<5>)), "2A 00"},
        {"null", pv(PropertyValue::Value(std::in_place_index<6>)), "32 00"},
        {"double 1.0", pv(PropertyValue::Value(std::in_place_index<3>, 1.0)), "19 00 00 00 00 00 00 F0 3F"},
        {"no member", PropertyValue{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode(c.value)), c.bytes) << c.what;

    std::vector<uint8_t> out;
    encode_property_field(3, Property{"a", pv(PropertyValue::Value(std::in_place_index<2>, 0))}, out);
    // 1A is field 3, length-delimited (3 * 8 + 2). Its length 07 covers three bytes of key field
    // and four of value field.
    EXPECT_EQ(to_hex(out), "1A 07 0A 01 61 12 02 10 00");

    GraphRecord rec;
    rec.header.emplace();  // present and all zero
    rec.properties.emplace_back();
    // Presence survives without content: the zero header is a key and length 0, and so is the
    // empty property.
    EXPECT_EQ(to_hex(encode(rec)), "0A 00 1A 00");

    rec.header = RecordHeaderMsg{(uint64_t{2} << 48) | 5, 10, INT64_MAX, 7, 1, 2, 4};
    rec.body = hex("AB CD");
    rec.properties = {Property{"k", pv(PropertyValue::Value(std::in_place_index<4>, true))}};
    // The header length 1D is 29: 9 bytes for the first field, 2 for the second, 10 for the third
    // and 2 for each of the last four. The time 10 is written as 0A, so these integers are not
    // zigzag coded.
    EXPECT_EQ(to_hex(encode(rec)),
              "0A 1D 08 85 80 80 80 80 80 80 01 10 0A 18 FF FF FF FF FF FF FF FF 7F 20 07 28 01 30 02 38 04"
              " 12 02 AB CD 1A 07 0A 01 6B 12 02 20 01");
    std::vector<uint8_t> hdr;
    rec.header->encode(hdr);
    // encode writes the header as a field, with one key byte and one length byte, while
    // encoded_len counts the contents alone.
    EXPECT_EQ(hdr.size(), 2 + rec.header->encoded_len());
}

TEST(SharedMessages, HeaderLengthNeverExceeds57) {
    // Every field takes its longest varint: seven key bytes, three 64-bit values of 10 bytes and
    // four 32-bit values of 5 bytes make 7 + 30 + 20 = 57.
    RecordHeaderMsg h{UINT64_MAX, -1, INT64_MIN, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    EXPECT_EQ(h.encoded_len(), 57u);
    std::vector<uint8_t> out;
    h.encode(out);
    // 57 is below 128, so the length fits in the single byte after the key.
    EXPECT_EQ(out[1], 57);
    EXPECT_EQ(RecordHeaderMsg{}.encoded_len(), 0u);
}

TEST(SharedMessages, DecodingRules) {
    // 32-bit fields keep the low 32 bits; nothing is refused
    auto h = decode<RecordHeaderMsg>(hex("30 81 80 80 80 10 28 F0 A2 04"));
    ASSERT_TRUE(h);
    // The varint 81 80 80 80 10 is 2^32 + 1, and its low 32 bits are 1. The other field fits: 112
    // + 34 * 128 + 4 * 16384 = 70000.
    EXPECT_EQ(h->kind, 1u);
    EXPECT_EQ(h->schema_ver, 70000u);

    // the oneof keeps the last member
    auto v = decode<PropertyValue>(hex("10 04 0A 01 61"));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<1>(v->v), "a");
    v = decode<PropertyValue>(hex("0A 01 61 32 00"));
    EXPECT_EQ(v->v.index(), 6u);
    // a null carrying fields, and a second null, merge into one null
    v = decode<PropertyValue>(hex("32 02 08 01 32 04 93 03 94 03"));
    ASSERT_TRUE(v);
    // The second null holds an empty group: 93 03 and 94 03 are the start and end keys of field
    // 50. It is skipped like any other unknown field.
    EXPECT_EQ(v->v.index(), 6u);

    // a bool of 2 reads true and is written back as 1
    v = decode<PropertyValue>(hex("20 02"));
    EXPECT_EQ(to_hex(encode(*v)), "20 01");

    // a value present without a member differs from an absent one
    auto p = decode<Property>(hex("0A 01 6B 12 00"));
    ASSERT_TRUE(p && p->value);
    EXPECT_EQ(p->value->v.index(), 0u);
    EXPECT_EQ(to_hex(encode(*p)), "0A 01 6B 12 00");
    p = decode<Property>(hex("0A 01 6B"));
    EXPECT_FALSE(p->value);
    EXPECT_EQ(to_hex(encode(*p)), "0A 01 6B");

    // subject_rids packed or not; field 40 has a two-byte key
    for (auto bytes : {hex("1A 02 05 07"), hex("18 05 18 07")})
        EXPECT_EQ(decode<Intent>(bytes)->subject_rids, (std::vector<uint64_t>{5, 7}));
    Intent intent{"me", 3, {5, 7}, {"x"}};
    // The key of field 40 is 40 * 8 + 2 = 322, which as a varint is C2 02.
    EXPECT_EQ(to_hex(encode(intent)), "0A 02 6D 65 10 03 1A 02 05 07 C2 02 01 78");
    EXPECT_EQ(decode<Intent>(encode(intent)), intent);

    // a second header changes only the fields it carries
    auto g = decode<GraphRecord>(hex("0A 04 08 01 30 02 0A 02 30 03"));
    ASSERT_TRUE(g && g->header);
    EXPECT_EQ(g->header->rid, 1u);
    EXPECT_EQ(g->header->kind, 3u);

    // an empty request skips whatever well-formed fields arrive
    EXPECT_TRUE(decode<EmptyRequest>(hex("08 01 12 01 61 1D 00 00 00 00 21 00 00 00 00 00 00 00 00 2B 2C")));
    // Skipped fields must still be well-formed: 80 announces another byte and the input ends
    // there.
    EXPECT_EQ(decode<EmptyRequest>(hex("08 80")).error().text(), "failed to decode Protobuf message: invalid varint");
}

TEST(SharedMessages, ContextChains) {
    // The path in an error text runs from the innermost field outwards, because each enclosing
    // message puts its own field after those already named. The cause comes last.
    const std::string p = "failed to decode Protobuf message: ";
    // Takes the error without checking for one, so the bytes passed in must be ones that fail to
    // decode.
    auto create_error = [](const std::vector<uint8_t>& b) { return decode<CreateRequest>(b).error().text(); };
    // a LEN-typed int_value inside a CreateRequest property
    EXPECT_EQ(create_error(hex("22 06 12 04 12 02 10 00")),
              p + "PropertyValue.v: Property.value: CreateRequest.properties: "
                  "invalid wire type: LengthDelimited (expected Varint)");
    // a double sent as varint
    EXPECT_EQ(create_error(hex("22 04 12 02 18 00")), p + "PropertyValue.v: Property.value: CreateRequest.properties: "
                                                          "invalid wire type: Varint (expected SixtyFourBit)");
    // null must be length-delimited
    EXPECT_EQ(create_error(hex("22 04 12 02 30 00")), p + "PropertyValue.v: Property.value: CreateRequest.properties: "
                                                          "invalid wire type: Varint (expected LengthDelimited)");
    // a key that is not UTF-8
    EXPECT_EQ(create_error(hex("22 03 0A 01 FF")),
              p + "Property.key: CreateRequest.properties: invalid string value: data is not UTF-8 encoded");
    // a header longer than what is left
    EXPECT_EQ(create_error(hex("0A 05 08 01")), p + "CreateRequest.header: buffer underflow");
    // The header's declared length is satisfied here, so the fault lies in the varint inside it
    // and the path names the inner field too.
    EXPECT_EQ(create_error(hex("0A 02 08 80")), p + "RecordHeaderMsg.rid: CreateRequest.header: invalid varint");
    EXPECT_EQ(decode<RidRequest>(hex("0A 01 00")).error().text(),
              p + "RidRequest.rid: invalid wire type: LengthDelimited (expected Varint)");
    // 11 is field 2 with wire type 1, a fixed 64-bit value where a varint is expected.
    EXPECT_EQ(decode<TimeRange>(hex("11 00 00 00 00 00 00 00 00")).error().text(),
              p + "TimeRange.to_micros: invalid wire type: SixtyFourBit (expected Varint)");
    // C0 cannot occur in well-formed UTF-8, and the path names the repeated field without an
    // element index.
    EXPECT_EQ(decode<Intent>(hex("C2 02 01 C0")).error().text(),
              p + "Intent.touched_properties: invalid string value: data is not UTF-8 encoded");
}

TEST(SharedMessages, CreateRequestRoundTrip) {
    CreateRequest req;
    req.header = RecordHeaderMsg{1, 2, 3, 4, 5, 1, 0};
    req.body = hex("00 01 02");
    // The second property is empty and must come back as an element of the list instead of
    // vanishing.
    req.properties = {Property{"a", pv(PropertyValue::Value(std::in_place_index<1>, "x"))}, Property{}};
    // A negative value checks that the sign survives the varint form.
    req.durability = -1;
    req.fencing_token = 9;
    auto back = decode<CreateRequest>(encode(req));
    ASSERT_TRUE(back);
    // Compares whole structs, so fields left at their defaults must also come back as defaults.
    EXPECT_EQ(*back, req);
}

}  // namespace
}  // namespace orvanel::wire

// The typed-property blob: worked bytes, reader rules and texts, the writer, and the escape
// that keeps client bodies beginning with FE ED BE EF intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "core/bytes.h"
#include "hex.h"
#include "support/temp_dir.h"
#include "wire/messages.h"
#include "wire/property_blob.h"
#include "wire/property_convert.h"

namespace orvanel::wire {
namespace {

using testing::concat;
using testing::hex;
using testing::to_hex;

// Writes typed-property blobs with build_stored_body, reads them back with
// decode_typed_properties, and holds bytes, splits and error texts against written-out
// expectations. A blob is the magic FE ED BE EF, a little-endian u32 block length, the encoded
// PropertiesBlock, then the client body. Fixed examples and refusals come first, then the escape
// for bodies that start with the magic, seeded random damage, and a check of the block by protoc.
TypedProperty prop(std::string key, TypedValue value) {
    return TypedProperty{std::move(key), std::move(value)};
}

// A body that unexpectedly decodes yields a marker text, so it fails as a string mismatch instead
// of reading an error that isn't there.
std::string decode_error(const std::vector<uint8_t>& stored) {
    auto r = decode_typed_properties(stored);
    return r ? std::string("<decoded>") : r.error().display();
}

// In the block, 0A 07 opens an entry of 7 bytes, 0A 01 61 is the key a, 12 02 opens a value of 2
// bytes, and 10 02 is integer field 2 holding 2, the zigzag form of 1. The length 9 counts the
// block alone, without magic or length field.
TEST(PropertyBlob, WorkedExample) {
    std::vector<TypedProperty> props = {prop("a", int64_t{1})};
    EXPECT_EQ(properties_block_encoded_len(props), 9u);
    auto stored = build_stored_body(RecordKind::Node, props, {});
    ASSERT_TRUE(stored);
    EXPECT_EQ(to_hex(*stored), "FE ED BE EF 09 00 00 00 0A 07 0A 01 61 12 02 10 02");
    auto back = decode_typed_properties(*stored);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->body.empty());
    EXPECT_EQ(back->properties.entries, props);
}

// The list covers edges of the value types: empty string and bytes, INT64_MIN, negative zero and
// NaN. The 200-byte key and 300-byte string exceed 127, so their length varints take two bytes and
// a size calculation that assumes one byte would fail.
TEST(PropertyBlob, WriterMatchesTheGenericEncoderForEveryValue) {
    std::vector<TypedProperty> props = {
        prop("s", std::string("text")),
        prop("empty", std::string()),
        prop("i", int64_t{-1}),
        prop("zero", int64_t{0}),
        prop("min", INT64_MIN),
        prop("f", 2.5),
        prop("nz", -0.0),
        prop("nan", std::nan("")),
        prop("t", true),
        prop("false", false),
        prop("b", Bytes{0, 0xFF}),
        prop("nb", Bytes{}),
        prop("null", NullValue{}),
        prop("", int64_t{3}),
        prop(std::string(200, 'k'), std::string(300, 'v')),
    };
    PropertiesBlock block;
    for (const auto& p : props) block.entries.push_back(clone_domain_property(p));
    std::vector<uint8_t> generic = encode(block);
    EXPECT_EQ(properties_block_encoded_len(props), generic.size());

    auto stored = build_stored_body(RecordKind::Edge, props, hex("01 02"));
    ASSERT_TRUE(stored);
    // The expected body is put together here from its four parts, so a wrong length field can't
    // pass by being wrong in writer and reader alike.
    std::vector<uint8_t> expected = concat(hex("FE ED BE EF"), {});
    put_u32(expected, static_cast<uint32_t>(generic.size()));
    expected = concat(concat(expected, generic), hex("01 02"));
    EXPECT_EQ(*stored, expected);

    // Read back: the empty key is refused, everything else survives bit for bit.
    EXPECT_EQ(decode_error(*stored), "codec: property decode: codec: property key must not be empty");
    // Index 13 is the entry with the empty key, for which the reader refuses the whole blob. An
    // entry inserted ahead of it must move this index.
    props.erase(props.begin() + 13);
    stored = build_stored_body(RecordKind::Episode, props, hex("01 02"));
    auto back = decode_typed_properties(*stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, hex("01 02"));
    ASSERT_EQ(back->properties.entries.size(), props.size());
    for (size_t i = 0; i < props.size(); ++i) {
        EXPECT_EQ(back->properties.entries[i].key, props[i].key);
        // Encoded bytes are compared because floating-point == finds NaN unequal to itself and
        // -0.0 equal to 0.0, which would hide a lost sign.
        EXPECT_EQ(to_hex(encode(clone_domain_property(back->properties.entries[i]))),
                  to_hex(encode(clone_domain_property(props[i]))));
    }
}

// Refusals come from three stages: the length prefix, the Protobuf decode of the block, and the
// check of its keys and values. The error text shows which stage stopped the read.
TEST(PropertyBlob, ReaderRules) {
    struct Case {
        std::string what;
        std::vector<uint8_t> stored;
        std::string error;  // empty: decodes
        std::vector<uint8_t> body = {};
        size_t properties = 0;
    };
    // Lengths are little-endian: 12 00 00 00 is 18, two entries of 9 bytes, which leaves AA as the
    // body. 0B 00 00 00 is 11, the unknown field 10 05 plus one entry. For FF FF FF FF, adding the
    // 8 prefix bytes in 32 bits would wrap to 7 and let the length through.
    std::vector<Case> cases = {
        {"3 bytes", hex("FE ED BE"), "", hex("FE ED BE")},
        {"no magic", hex("FE ED BE EE 01 00 00 00"), "", hex("FE ED BE EE 01 00 00 00")},
        {"magic alone", hex("FE ED BE EF"), "codec: property prefix: truncated len field"},
        {"7 bytes", hex("FE ED BE EF 00 00 00"), "codec: property prefix: truncated len field"},
        {"empty prefix", hex("FE ED BE EF 00 00 00 00"), "", {}},
        {"empty prefix and body", hex("FE ED BE EF 00 00 00 00 78 79 7A"), "", hex("78 79 7A")},
        {"length one too many", hex("FE ED BE EF 03 00 00 00 0A 00"),
         "codec: property prefix: declared length exceeds stored bytes"},
        {"length near 2^32", hex("FE ED BE EF FF FF FF FF 00"),
         "codec: property prefix: declared length exceeds stored bytes"},
        {"duplicate keys merge",
         hex("FE ED BE EF 12 00 00 00 0A 07 0A 01 6B 12 02 10 02 0A 07 0A 01 6B 12 02 10 04 AA"), "", hex("AA"), 1},
        {"unknown block fields skipped", hex("FE ED BE EF 0B 00 00 00 10 05 0A 07 0A 01 6B 12 02 10 02"), "", {}, 1},
        {"value without member", hex("FE ED BE EF 07 00 00 00 0A 05 0A 01 6B 12 00"),
         "codec: property decode: codec: PropertyValue.v oneof was not set on the wire"},
        {"no value", hex("FE ED BE EF 05 00 00 00 0A 03 0A 01 6B"),
         "codec: property decode: codec: Property.value field is required"},
        {"empty key", hex("FE ED BE EF 06 00 00 00 0A 04 12 02 10 02"),
         "codec: property decode: codec: property key must not be empty"},
        {"malformed block", hex("FE ED BE EF 05 00 00 00 0A 03 0A 01 FF"),
         "codec: property prefix decode: failed to decode Protobuf message: Property.key: PropertiesBlock.entries: "
         "invalid string value: data is not UTF-8 encoded"},
        {"entry past the block", hex("FE ED BE EF 02 00 00 00 0A 05 0A 01 6B 12 00"),
         "codec: property prefix decode: failed to decode Protobuf message: PropertiesBlock.entries: buffer underflow"},
    };
    for (const auto& c : cases) {
        auto r = decode_typed_properties(c.stored);
        if (!c.error.empty()) {
            EXPECT_EQ(decode_error(c.stored), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(r->body, c.body) << c.what;
        EXPECT_EQ(r->properties.entries.size(), c.properties) << c.what;
    }
    // Index 8 is the duplicate-keys row and must follow it if rows are inserted earlier. Its
    // values 10 02 and 10 04 are 1 and 2 in zigzag form, and the later one wins.
    auto merged = decode_typed_properties(cases[8].stored);
    EXPECT_EQ(merged->properties.entries[0], prop("k", int64_t{2}));
}

TEST(PropertyBlob, WriterRefusesKindsWithoutProperties) {
    std::vector<TypedProperty> props = {prop("a", int64_t{1})};
    for (auto [kind, name] :
         {std::pair{RecordKind::VectorBlob, "VectorBlob"}, {RecordKind::EdgeSegment, "EdgeSegment"}}) {
        auto r = build_stored_body(kind, props, hex("01"));
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().display(),
            std::string("codec: typed properties are only supported on Node, Edge, and Episode records; got ") + name);
        // without properties any kind stores its body unchanged
        EXPECT_EQ(*build_stored_body(kind, {}, hex("01 02")), hex("01 02"));
    }
}

// A client body stored without properties that happens to begin with FE ED BE EF used to be
// read back as a blob: unreadable, or with phantom properties and a shortened body.
TEST(PropertyBlob, ClientBodiesThatLookLikeABlobSurvive) {
    float vec[2] = {0, 1.0f};
    uint32_t magic_bits = 0xEFBEEDFE;  // a float whose bytes are FE ED BE EF
    // Copying the bits keeps the pattern exact, where an assignment would convert the integer's
    // value. On a little-endian host the vector body then starts with the magic.
    std::memcpy(&vec[0], &magic_bits, 4);
    std::vector<uint8_t> vector_body(8);
    std::memcpy(vector_body.data(), vec, 8);
    std::vector<std::vector<uint8_t>> bodies = {
        hex("FE ED BE EF"),
        hex("FE ED BE EF 00 00 00 00"),
        hex("FE ED BE EF 07 00 00 00 0A 05 0A 01 6B 12 00"),        // a blob with a bad entry
        hex("FE ED BE EF 09 00 00 00 0A 07 0A 01 61 12 02 10 02"),  // a well-formed blob
        vector_body,
    };
    for (const auto& body : bodies) {
        for (RecordKind kind : {RecordKind::Node, RecordKind::VectorBlob}) {
            auto stored = build_stored_body(kind, {}, body);
            ASSERT_TRUE(stored);
            // The escape is an empty prefix, magic plus length 0, so the 4-byte body FE ED BE EF
            // is stored as 12 bytes. The reader takes the first 8 as a blob without properties and
            // returns the rest without looking for the magic again.
            EXPECT_EQ(*stored, concat(hex("FE ED BE EF 00 00 00 00"), body));
            EXPECT_EQ(store_body_without_properties(body), *stored);
            auto back = decode_typed_properties(*stored);
            ASSERT_TRUE(back) << to_hex(body);
            EXPECT_EQ(back->body, body);
            EXPECT_TRUE(back->properties.entries.empty());
            auto view = stored_client_body(*stored);
            ASSERT_TRUE(view);
            EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), body);
        }
    }
    // Every other body is stored as it is, bodies with properties keep theirs.
    for (auto body : {hex(""), hex("FE ED BE"), hex("FE ED BE EE 00"), hex("00 FE ED BE EF")}) {
        // These bodies are shorter than the magic, differ in its last byte or hold it away from
        // the start, so they get no prefix.
        EXPECT_EQ(store_body_without_properties(body), body);
        EXPECT_EQ(decode_typed_properties(body)->body, body);
    }
    // With a property present the body's own magic lies behind the prefix and block, so it needs
    // no escape.
    auto stored = build_stored_body(RecordKind::Node, {{prop("a", int64_t{1})}}, hex("FE ED BE EF"));
    auto back = decode_typed_properties(*stored);
    EXPECT_EQ(back->body, hex("FE ED BE EF"));
    EXPECT_EQ(back->properties.entries.size(), 1u);
    // Begin and end come from two separate calls, which form one range only if both results point
    // into the same stored buffer.
    EXPECT_EQ(to_hex(std::vector<uint8_t>(stored_client_body(*stored)->begin(), stored_client_body(*stored)->end())),
              "FE ED BE EF");
    EXPECT_EQ(stored_client_body(hex("FE ED BE EF 01")).error().display(),
              "codec: property prefix: truncated len field");
}

// Damaged stored bodies (a scan meets whatever the disk holds): each one reads back or fails
// with one of the reader's four texts, and a body that reads back is split where its length says.
TEST(PropertyBlob, DamagedBodiesFailWithTheReaderTexts) {
    static const std::string prefixes[] = {"codec: property prefix: truncated len field",
                                           "codec: property prefix: declared length exceeds stored bytes",
                                           "codec: property prefix decode: ", "codec: property decode: codec: "};
    std::vector<TypedProperty> props = {prop("id", std::string("n-1")), prop("w", 0.5), prop("n", NullValue{}),
                                        prop("c", int64_t{-300}), prop("b", Bytes{1, 2, 3})};
    auto good = build_stored_body(RecordKind::Node, props, hex("AA BB"));
    ASSERT_TRUE(good);
    // The seed is fixed and rng() is used without a library distribution, so each run makes the
    // same damage.
    std::mt19937_64 rng(11);
    size_t read_back = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> stored = *good;
        // A round makes one to three changes. A cut at offset 4 leaves the bare magic, and the
        // size test then ends the loop before the modulo below would divide by zero.
        for (size_t n = 1 + rng() % 3; n > 0 && stored.size() > 4; --n) {
            size_t at = 4 + rng() % (stored.size() - 4);  // the magic stays, so the reader takes it as a blob
            if (rng() % 4 == 0)
                stored.resize(at);
            else
                stored[at] = static_cast<uint8_t>(rng() % 4 ? rng() : stored[at] ^ (1u << (rng() % 8)));
        }
        auto r = decode_typed_properties(stored);
        if (r) {
            ++read_back;
            // A successful read implies the 8-byte prefix is there, so the length can be taken
            // from offset 4.
            uint32_t len = get_u32(stored, 4);
            EXPECT_EQ(r->body, std::vector<uint8_t>(stored.begin() + 8 + len, stored.end()));
            continue;
        }
        std::string text = r.error().display();
        // With start position 0, rfind matches at the front or not at all. The last two prefixes
        // are followed by details that vary with the damage.
        EXPECT_TRUE(std::any_of(std::begin(prefixes), std::end(prefixes), [&](const std::string& p) {
            return text.rfind(p, 0) == 0;
        })) << text;
    }
    // Keeps the split check above from going nearly unused, as it would if almost every damaged
    // body were refused.
    EXPECT_GT(read_back, 100u);
}

// A raw decode needs no schema, so it judges the bytes apart from the project's own reader. It
// prints wire values: 1 and -3 show as zigzag 2 and 5, 1.5 as its IEEE 754 bits, null as an empty
// field 6.
TEST(PropertyBlob, ProtocReadsTheStoredBlock) {
    std::vector<TypedProperty> props = {prop("a", int64_t{1}), prop("d", 1.5), prop("n", NullValue{}), prop("b", true),
                                        prop("i", int64_t{-3})};
    auto stored = build_stored_body(RecordKind::Node, props, hex("99"));
    ASSERT_TRUE(stored);
    uint32_t len = get_u32(*stored, 4);
    orvanel::testing::TempDir dir;
    {
        // Leaving the inner scope closes the stream and flushes the file before protoc opens it.
        std::ofstream f(dir / "block.bin", std::ios::binary);
        // Starts after magic and length and stops after len bytes, which keeps the client body 99
        // out of protoc's input.
        f.write(reinterpret_cast<const char*>(stored->data() + 8), len);
    }
    std::string out = orvanel::testing::run_command("protoc --decode_raw < " + (dir / "block.bin").string());
    EXPECT_EQ(out,
              "1 {\n  1: \"a\"\n  2 {\n    2: 2\n  }\n}\n"
              "1 {\n  1: \"d\"\n  2 {\n    3: 0x3ff8000000000000\n  }\n}\n"
              "1 {\n  1: \"n\"\n  2 {\n    6: \"\"\n  }\n}\n"
              "1 {\n  1: \"b\"\n  2 {\n    4: 1\n  }\n}\n"
              "1 {\n  1: \"i\"\n  2 {\n    2: 5\n  }\n}\n");
}

}  // namespace
}  // namespace orvanel::wire

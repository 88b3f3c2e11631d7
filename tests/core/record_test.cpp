/*
 * Checks the basic record types: how a Rid packs bucket and position into 64 bits, which bytes
 * name a record kind, how the 32-byte header is laid out and refused, and when a record is
 * visible. Headers go through the free functions encode_header and decode_header, first by round
 * trip and then against fixed bytes. A last test covers how property lists with repeated keys are
 * merged.
 */
#include <gtest/gtest.h>

#include "core/record.h"

namespace orvanel {
namespace {

TEST(Rid, PartsAndText) {
    struct Case {
        uint16_t bucket;
        uint64_t position;
        // The bucket takes the top 16 bits and the position the low 48: 1 * 2^48 + 4096 =
        // 281474976714752.
        uint64_t raw;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {1, 4096, 281474976714752ull, "Rid(#1:4096)"},
             {0, 0, 0, "Rid(#0:0)"},
             {0xFFFE, 1, 18446181123756130305ull, "Rid(#65534:1)"},
             {5, kPositionMask, (5ull << 48) | kPositionMask, "Rid(#5:281474976710655)"},
         }) {
        Rid r = Rid::make(c.bucket, c.position);
        EXPECT_EQ(r.raw(), c.raw);
        EXPECT_EQ(r.bucket(), c.bucket);
        EXPECT_EQ(r.position(), c.position);
        EXPECT_EQ(r.to_string(), c.text);
    }
}

// 2^48 is the first position that doesn't fit; its one set bit would land in the bucket.
TEST(RidDeathTest, PositionOf48BitsStops) {
    EXPECT_DEATH(Rid::make(1, uint64_t{1} << 48), "position exceeds 48 bits");
}

TEST(PageId, DebugText) {
    EXPECT_EQ(PageId(0, 5).debug_string(), "PageId(5)");
    // The text shows the packed number rather than its parts: 2^48 + 5.
    EXPECT_EQ(PageId(1, 5).debug_string(), "PageId(281474976710661)");
}

TEST(RecordKind, OnlyOneToFive) {
    // The counter is an int because a uint8_t would wrap to 0 after 255 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        auto k = record_kind_from_byte(static_cast<uint8_t>(b));
        EXPECT_EQ(k.has_value(), b >= 1 && b <= 5) << b;
    }
    EXPECT_EQ(record_kind_name(RecordKind::EdgeSegment), "EdgeSegment");
    EXPECT_EQ(record_kind_name(RecordKind::VectorBlob), "VectorBlob");
}

TEST(RecordHeader, RoundTripsEveryKindAndFlag) {
    for (int kind = 1; kind <= 5; ++kind) {
        for (int flags = 0; flags < 256; ++flags) {
            // The negative valid_at checks that the sign survives the trip through unsigned bytes.
            RecordHeader h{
                Rid::make(2, 77),           -5, kOpenInvalidAt, 0xDEADBEEF, 0xABCD, static_cast<RecordKind>(kind),
                static_cast<uint8_t>(flags)};
            std::vector<uint8_t> buf;
            encode_header(h, buf);
            ASSERT_EQ(buf.size(), 32u);
            auto back = decode_header(buf);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, h);
        }
    }
}

TEST(RecordHeader, ExactLayout) {
    // Nearly every byte differs from its neighbours, so a swapped field or wrong byte order shows.
    // Fields start at offsets 0, 8, 16, 24, 28, 30 and 31.
    RecordHeader h{
        Rid(0x0102030405060708ull), 0x1112131415161718ll, kOpenInvalidAt, 0x21222324, 0x3132, RecordKind::Edge, 0x04};
    std::vector<uint8_t> buf;
    encode_header(h, buf);
    const std::vector<uint8_t> want = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16,
                                       0x15, 0x14, 0x13, 0x12, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0x7F, 0x24, 0x23, 0x22, 0x21, 0x32, 0x31, 0x02, 0x04};
    EXPECT_EQ(buf, want);
}

TEST(RecordHeader, DecodeFailures) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    std::vector<uint8_t> kind0(32, 0), kind6(32, 0), kind255(32, 0xFF);
    kind6[30] = 6;
    // The length is checked before the kind: ten bytes of 0xFF report their size. With 31 bytes
    // even a valid kind byte is present and just the flags are missing, yet the header is still
    // refused.
    std::vector<Case> cases = {
        {std::vector<uint8_t>(31, 1), "codec: record header needs 32 bytes, got 31"},
        {{}, "codec: record header needs 32 bytes, got 0"},
        {std::vector<uint8_t>(10, 0xFF), "codec: record header needs 32 bytes, got 10"},
        {kind0, "codec: bad record kind 0"},
        {kind6, "codec: bad record kind 6"},
        {kind255, "codec: bad record kind 255"},
    };
    for (const auto& c : cases) {
        auto r = decode_header(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(RecordHeader, ReadsOnlyTheFirst32Bytes) {
    std::vector<uint8_t> buf;
    RecordHeader h{Rid::make(1, 9), 1, 2, 3, 4, RecordKind::VectorBlob, 0x80};
    encode_header(h, buf);
    // In a stored record the body follows the header directly, so the decoder must accept a longer
    // buffer.
    buf.insert(buf.end(), 8, 0xEE);
    auto back = decode_header(buf);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, h);
}

TEST(RecordHeader, Visibility) {
    RecordHeader h;
    h.valid_at = 10;
    // The range includes its start and excludes its end: 10 and 19 are visible, 9 and 20 are not.
    h.invalid_at = 20;
    EXPECT_FALSE(h.visible_at(9));
    EXPECT_TRUE(h.visible_at(10));
    EXPECT_TRUE(h.visible_at(19));
    EXPECT_FALSE(h.visible_at(20));
    // kOpenInvalidAt is itself INT64_MAX, so a plain "before the end" test would hide the record
    // at that time; the open value has to mean no end.
    h.invalid_at = kOpenInvalidAt;
    EXPECT_TRUE(h.visible_at(INT64_MAX));
}

}  // namespace
}  // namespace orvanel

#include "core/properties.h"

namespace orvanel {
namespace {

TEST(Properties, FromPairsKeepsFirstPositionAndLastValue) {
    // The second "a" replaces the value 1 with 3 but stays in front of "b". Keys are
    // case-sensitive, so "A" is an entry of its own.
    auto p = Properties::from_pairs({{"a", int64_t{1}}, {"b", int64_t{2}}, {"a", int64_t{3}}, {"A", true}});
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries[0], (TypedProperty{"a", int64_t{3}}));
    EXPECT_EQ(p.entries[1], (TypedProperty{"b", int64_t{2}}));
    EXPECT_EQ(p.entries[2], (TypedProperty{"A", true}));
    EXPECT_TRUE(Properties::from_pairs({}).entries.empty());
    // The hashed path for long lists agrees with the linear one.
    std::vector<TypedProperty> many;
    for (int i = 0; i < 40; ++i) many.push_back({"k" + std::to_string(i % 13), int64_t{i}});
    auto m = Properties::from_pairs(many);
    ASSERT_EQ(m.entries.size(), 13u);
    for (int k = 0; k < 13; ++k) {
        EXPECT_EQ(m.entries[k].key, "k" + std::to_string(k));
        // 40 = 3 * 13 + 1, so keys k1 to k12 are last written at 27 to 38, which is 26 + k, while
        // k0 comes round once more at 39.
        EXPECT_EQ(std::get<int64_t>(m.entries[k].value), 26 + k + (k < 1 ? 13 : 0));
    }
}

}  // namespace
}  // namespace orvanel

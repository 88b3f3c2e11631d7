// Record frames: layout, decode errors, and recognising the unknown-kind error.
#include <gtest/gtest.h>

#include "store/record_frame.h"
#include "store_fixture.h"

namespace orvanel::store {
namespace {

using testing::body;
using testing::header;

TEST(RecordFrame, LayoutAndRoundTrip) {
    RecordHeader h = header(RecordKind::Edge, 0x0002'0000'0000'0040ull);
    // A negative time shows that the sign survives the round trip through the header's bytes.
    h.invalid_at = -5;
    h.flags = 0x04;
    auto b = body(10, 3);
    auto frame = encode_record_frame(h, b);
    // The body follows a 32-byte header with no padding, so 10 body bytes give 32 + 10 = 42.
    ASSERT_EQ(frame.size(), 42u);
    EXPECT_EQ(frame[30], 2);    // kind
    EXPECT_EQ(frame[31], 4);    // flags
    EXPECT_EQ(frame[0], 0x40);  // rid, little-endian
    // The id's 0x0002 sits in bits 48 to 63, so in little-endian order its low byte lands at
    // offset 6.
    EXPECT_EQ(frame[6], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 32, frame.end()), b);

    auto decoded = decode_record_frame(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, h);
    EXPECT_EQ(decoded->body, b);
    EXPECT_EQ(decode_record_frame_owned(frame).value(), *decoded);
    // An empty body is valid: the frame is then the bare header.
    EXPECT_EQ(decode_record_frame(encode_record_frame(h, {})).value().body.size(), 0u);
}

TEST(RecordFrame, DecodeErrors) {
    auto frame = encode_record_frame(header(RecordKind::Node), body(4, 1));
    // 31 bytes is one short of the header.
    EXPECT_EQ(decode_record_frame(std::span(frame).first(31)).error().text(), "record frame too short");
    for (uint8_t kind : {0, 6, 200, 255}) {
        // Only the kind byte changes, so the refusal can come from nothing else in the frame.
        frame[30] = kind;
        auto r = decode_record_frame(frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec);
        EXPECT_EQ(r.error().text(), "bad kind " + std::to_string(kind));
        EXPECT_EQ(bad_kind_discriminator(r.error()), kind);
    }
}

// The number is recovered from the error's text: blanks around it and a plus sign are accepted,
// but it must fit a byte, so 255 parses and 256 does not. The error must also be a codec error, as
// the log error with matching text yields nothing.
TEST(RecordFrame, BadKindDiscriminator) {
    struct Case {
        EngineError error;
        std::optional<uint8_t> want;
    };
    const Case cases[] = {
        {EngineError::codec("bad kind 9"), 9},
        {EngineError::codec("bad kind  +17 \t"), 17},
        {EngineError::codec("bad kind 255"), 255},
        {EngineError::codec("bad kind 256"), std::nullopt},
        {EngineError::codec("bad kind -1"), std::nullopt},
        {EngineError::codec("bad kind "), std::nullopt},
        {EngineError::codec("bad kind x"), std::nullopt},
        {EngineError::codec("bad kind 1 2"), std::nullopt},
        {EngineError::codec("bad kinds 5"), std::nullopt},
        {EngineError::codec("record frame too short"), std::nullopt},
        {EngineError::wal("bad kind 3"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bad_kind_discriminator(c.error), c.want) << c.error.text();
}

}  // namespace
}  // namespace orvanel::store

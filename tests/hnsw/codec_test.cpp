// SQ8 and RaBitQ byte examples, decoding of every form and the refusals of mismatched forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hnsw/codec.h"

namespace orvanel::hnsw {
namespace {

// Pins the exact bytes the two vector codecs produce and the floats they decode to, with inputs
// small enough to check by hand. Decoding goes through decode_vector, which takes the stored form
// together with a codec. A stored form that does not fit the codec comes back as an error, whereas
// a wrong input length on RaBitQ encoding ends the process.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Codec, RaBitQAgainstZeroCentroid) {
    RaBitQCodec codec{std::vector<float>(5, 0.0f), 1.0f};
    std::vector<uint8_t> out = {0xAA, 0xBB, 0xCC};  // cleared first
    // A bit is set where the value is at or above its centroid, lowest bit first: 0.0, -0.0 and
    // 3.5 set bits 0, 1 and 4. NaN fails the comparison, so bit 3 stays clear.
    rabitq_encode(codec, std::vector<float>{0.0f, -0.0f, -1.0f, kNaN, 3.5f}, out);
    ASSERT_EQ(out, std::vector<uint8_t>{0b00010011});

    StoredVector stored{VectorEncoding::RaBitQ, {}, out};
    std::vector<float> decoded = {9.0f};
    ASSERT_TRUE(decode_vector(stored, codec, decoded));
    EXPECT_EQ(decoded, (std::vector<float>{1.0f, 1.0f, -1.0f, -1.0f, 1.0f}));
}

TEST(Codec, RaBitQNineDimsTakeTwoBytesAndAMagnitude) {
    RaBitQCodec codec{std::vector<float>(9, 0.5f), 2.5f};
    std::vector<uint8_t> out;
    rabitq_encode(codec, std::vector<float>(9, 1.0f), out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x01}));
    std::vector<float> decoded;
    // Dimension 8 is bit 0 of the second byte, clear in 0xFE; the seven set bits above it belong
    // to no dimension and must not matter. The results are plus or minus the magnitude 2.5,
    // without the centroid 0.5 added back.
    ASSERT_TRUE(decode_vector({VectorEncoding::RaBitQ, {}, {0x01, 0xFE}}, codec, decoded));
    EXPECT_EQ(decoded, (std::vector<float>{2.5f, -2.5f, -2.5f, -2.5f, -2.5f, -2.5f, -2.5f, -2.5f, -2.5f}));
}

TEST(CodecDeathTest, RaBitQLengthMismatchIsFatal) {
    RaBitQCodec codec{std::vector<float>(3, 0.0f), 1.0f};
    std::vector<uint8_t> out;
    EXPECT_DEATH(rabitq_encode(codec, std::vector<float>(4, 1.0f), out),
                 "RaBitQ::encode: vector dims do not match codec \\(4 vs 3\\)");
}

TEST(Codec, Sq8EncodeAndDecode) {
    Sq8Codec codec{-1.0f, 127.5f};
    struct Case {
        float x;
        uint8_t want;
    };
    // The code is (x + 1) * 127.5, rounded and clamped to 0..255: 0.0 gives 127.5 and becomes 128,
    // 2.0 gives 382.5 and stops at 255.
    const Case cases[] = {{-1.0f, 0}, {1.0f, 255}, {0.0f, 128}, {2.0f, 255}, {-3.0f, 0}, {kNaN, 0}};
    for (const Case& c : cases) EXPECT_EQ(sq8_encode_value(codec, c.x), c.want) << c.x;

    StoredVector stored = encode_vector(codec, {-1.0f, 0.0f, 1.0f});
    ASSERT_EQ(stored.encoding, VectorEncoding::SQ8);
    std::vector<float> out;
    ASSERT_TRUE(decode_vector(stored, codec, out));
    // The exact comparison below holds only if the decoder multiplies by the reciprocal in this
    // same way; 0.0 comes back as about 0.0039, because its code is 128.
    float r = 1.0f / 127.5f;
    EXPECT_EQ(out, (std::vector<float>{0.0f * r + -1.0f, 128.0f * r + -1.0f, 255.0f * r + -1.0f}));
}

TEST(Codec, MismatchedFormsAreRefused) {
    StoredVector sq8{VectorEncoding::SQ8, {}, {1, 2}};
    StoredVector bits{VectorEncoding::RaBitQ, {}, {1}};
    StoredVector f32{VectorEncoding::F32, {1.5f, -2.0f}, {}};
    RaBitQCodec rabitq{std::vector<float>(2, 0.0f), 1.0f};
    struct Case {
        const StoredVector* stored;
        VectorCodec codec;
        const char* text;
    };
    const Case cases[] = {
        {&sq8, std::monostate{}, "SQ8-encoded vector present but Hnsw has no codec; logic bug"},
        {&sq8, rabitq, "SQ8-encoded vector present but Hnsw is RaBitQ; logic bug"},
        {&bits, std::monostate{}, "RaBitQ-encoded vector present but Hnsw codec mismatched; logic bug"},
        {&bits, Sq8Codec{0.0f, 1.0f}, "RaBitQ-encoded vector present but Hnsw codec mismatched; logic bug"},
    };
    for (const Case& c : cases) {
        std::vector<float> out;
        auto status = decode_vector(*c.stored, c.codec, out);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind(), EngineError::Kind::Codec);
        EXPECT_EQ(status.error().text(), c.text);
        EXPECT_FALSE(decoded_length(*c.stored, c.codec));
    }
    // F32 decodes under every codec; a RaBitQ form too short for its codec is refused.
    for (const VectorCodec& codec : {VectorCodec{}, VectorCodec{Sq8Codec{}}, VectorCodec{rabitq}}) {
        std::vector<float> out;
        ASSERT_TRUE(decode_vector(f32, codec, out));
        EXPECT_EQ(out, f32.values);
    }
    RaBitQCodec wide{std::vector<float>(9, 0.0f), 1.0f};
    std::vector<float> out;
    EXPECT_FALSE(decode_vector(bits, wide, out));
    EXPECT_FALSE(decoded_length(bits, wide));
}

}  // namespace
}  // namespace orvanel::hnsw

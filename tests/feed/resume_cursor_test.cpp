/*
 * Checks that a resume cursor binds a payload to a key: minting puts the payload first and a keyed
 * BLAKE3 tag after it, and verifying gives the payload back or an error. A cursor has 40 bytes, 24
 * of payload and 16 of tag. The length is judged first with an error of its own, and what fails
 * after that shares one digest error. The tag is compared with the output of the b3sum program, so
 * that test needs the tool installed.
 */
#include <gtest/gtest.h>

#include "support/hex.h"

#include <fstream>

#include "feed/resume_cursor.h"
#include "support/temp_dir.h"

namespace orvanel::feed {
namespace {

// Byte i is seed + 7 * i modulo 256, so the key is repeatable, and two different seeds give keys
// that differ at each position.
ResumeCursorKey key_from(uint8_t seed) {
    ResumeCursorKey k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
    return k;
}

ResumeCursorPayload sample_payload() {
    ResumeCursorPayload p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0xC0 + i);
    return p;
}

using orvanel::testing::hex;

// One text covers the different causes, since a failed digest cannot tell a changed cursor from
// one minted with another key.
constexpr const char* kDigestText = "cursor digest mismatch: tampered, truncated, or minted by a prior process";

TEST(ResumeCursor, TagMatchesKeyedBlake3OfTheTool) {
    testing::TempDir dir;
    const auto key = key_from(3);
    const auto payload = sample_payload();
    // The stream is a temporary that closes at the end of the statement, so the whole key is on
    // disk before the command reads it.
    std::ofstream(dir / "key", std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
    std::ofstream(dir / "payload", std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), payload.size());
    // In keyed mode b3sum takes the key from standard input and the data from the named file.
    const std::string out = testing::run_command("b3sum --keyed --no-names '" + (dir / "payload").string() + "' < '" +
                                                 (dir / "key").string() + "'");
    // A digest is 32 bytes or 64 hex digits. The check has to stop the test, because shorter
    // output would make the later comparison meaningless.
    ASSERT_GE(out.size(), 64u) << "b3sum missing?";

    const ResumeCursor cursor = mint_resume_cursor(key, payload);
    EXPECT_EQ(hex(std::span(cursor).first(24)), hex(payload));
    // The tag is the first half of the digest: 16 bytes, or 32 hex digits.
    EXPECT_EQ(hex(std::span(cursor).subspan(24)), out.substr(0, 32));
}

TEST(ResumeCursor, MintedCursorGivesItsPayloadBack) {
    const auto key = key_from(1);
    const auto cursor = mint_resume_cursor(key, sample_payload());
    auto payload = verify_resume_cursor(key, cursor);
    ASSERT_TRUE(payload) << payload.error().display();
    EXPECT_EQ(*payload, sample_payload());
}

TEST(ResumeCursor, EverySingleBitFlipFails) {
    const auto key = key_from(1);
    const auto cursor = mint_resume_cursor(key, sample_payload());
    // Covers all 320 bits: 0 to 191 lie in the payload and 192 to 319 in the tag. Bit 200, for
    // example, is the lowest bit of byte 25.
    for (size_t bit = 0; bit < 8 * kResumeCursorSize; ++bit) {
        // A fresh copy each round, so exactly one bit differs from the minted cursor.
        auto bad = cursor;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        auto r = verify_resume_cursor(key, bad);
        ASSERT_FALSE(r) << "bit " << bit;
        EXPECT_EQ(r.error(), CursorError::digest_mismatch());
        EXPECT_EQ(r.error().display(), kDigestText);
    }
}

TEST(ResumeCursor, WrongLengthAndWrongKey) {
    const auto key = key_from(1);
    const auto cursor = mint_resume_cursor(key, sample_payload());
    std::vector<uint8_t> bytes(cursor.begin(), cursor.end());

    struct Case {
        std::vector<uint8_t> cursor;
        const char* text;
    } cases[] = {
        {{bytes.begin(), bytes.end() - 1}, "cursor length mismatch: expected 40, got 39"},
        {[&] {
             auto b = bytes;
             b.push_back(0);
             return b;
         }(),
         "cursor length mismatch: expected 40, got 41"},
        {{}, "cursor length mismatch: expected 40, got 0"},
    };
    for (const auto& c : cases) {
        auto r = verify_resume_cursor(key, c.cursor);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CursorError::Kind::LengthMismatch);
        EXPECT_EQ(r.error().display(), c.text);
    }

    // A cursor of another process (another key) fails on its digest.
    auto other = verify_resume_cursor(key_from(2), bytes);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), kDigestText);
}

// Each call must give a new key, so a cursor minted under one fails under the next, as happens
// when a process restarts.
TEST(ResumeCursor, FreshKeysDiffer) {
    const auto a = new_resume_cursor_key();
    const auto b = new_resume_cursor_key();
    EXPECT_NE(a, b);
    auto r = verify_resume_cursor(b, mint_resume_cursor(a, sample_payload()));
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace orvanel::feed

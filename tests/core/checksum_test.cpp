/*
 * Checks the CRC-32, BLAKE3 and little-endian byte helpers. The CRC is held against a fixed check
 * value, while BLAKE3 digests are compared with the output of the b3sum program, which must be
 * installed where the tests run. The incremental hasher is in turn compared with the one-shot
 * function.
 */
#include <gtest/gtest.h>

#include "support/hex.h"

#include <cstdio>
#include <fstream>

#include "core/blake3.h"
#include "core/bytes.h"
#include "core/crc32.h"
#include "support/temp_dir.h"

namespace orvanel {
namespace {

using orvanel::testing::hex;

TEST(Crc32, CheckValueAndChaining) {
    EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32_update(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}

// The period 251 is prime, so neighbouring blocks and chunks differ: byte 1024 is 1024 - 4 * 251 =
// 20, not 0. Swapped or repeated chunks would therefore change the digest.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

// Lengths around the 64-byte block and 1024-byte chunk boundaries.
const size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 65537};

TEST(Blake3, MatchesB3sumPlainAndKeyed) {
    testing::TempDir dir;
    Blake3Key key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    auto key_file = dir / "key";
    // The temporary stream closes at the end of the statement, so the key bytes are on disk before
    // b3sum reads them.
    std::ofstream(key_file, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
    for (size_t n : kLengths) {
        auto data = pattern(n);
        auto file = dir / ("data" + std::to_string(n));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
        std::string plain = testing::run_command("b3sum --no-names " + file.string());
        std::string keyed =
            testing::run_command("b3sum --no-names --keyed " + file.string() + " < " + key_file.string());
        ASSERT_FALSE(plain.empty()) << "b3sum missing";
        EXPECT_EQ(hex(blake3(data)) + "\n", plain) << n;
        EXPECT_EQ(hex(blake3_keyed(key, data)) + "\n", keyed) << n;
    }
}

TEST(Blake3, IncrementalEqualsOneShot) {
    auto data = pattern(5000);
    Blake3Hasher h;
    // The cuts at 1 and 2001 fall inside a 64-byte block, so partial input has to survive between
    // updates.
    h.update(std::span(data).first(1));
    h.update(std::span(data).subspan(1, 2000));
    h.update(std::span(data).subspan(2001));
    EXPECT_EQ(h.finalize(), blake3(data));
}

TEST(Bytes, LittleEndian) {
    std::vector<uint8_t> b;
    put_u16(b, 0x0102);
    put_u32(b, 0x03040506);
    put_u64(b, 0x0708090A0B0C0D0Eull);
    put_i64(b, -2);
    // 2 + 4 + 8 + 8 bytes, which also gives the read offsets 0, 2, 6 and 14.
    EXPECT_EQ(b.size(), 22u);
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(get_u16(b, 0), 0x0102);
    EXPECT_EQ(get_u32(b, 2), 0x03040506u);
    EXPECT_EQ(get_u64(b, 6), 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(get_i64(b, 14), -2);
    std::vector<uint8_t> f;
    put_f32(f, 1.5f);
    EXPECT_EQ(get_f32(f, 0), 1.5f);
}

}  // namespace
}  // namespace orvanel

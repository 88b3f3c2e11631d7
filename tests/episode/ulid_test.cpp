// Episode ids: byte order, ordering, texts and the generator's layout.
#include "episode/ulid.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvanel::episode {
namespace {

// The two halves form one 128-bit number, high * 2^64 + low, and the order follows that number, so
// {0, 1} is greater than the largest low half alone. In hex the low half is padded to 16 digits
// once the high half is not zero.
TEST(EpisodeUlid, TextsAndOrder) {
    EpisodeUlid max{UINT64_MAX, UINT64_MAX};
    EXPECT_EQ(ulid_debug_string(max), "EpisodeUlid(340282366920938463463374607431768211455)");
    EXPECT_EQ(ulid_debug_string(EpisodeUlid{}), "EpisodeUlid(0)");
    EXPECT_EQ(ulid_debug_string(EpisodeUlid{0, 1}), "EpisodeUlid(18446744073709551616)");
    EXPECT_EQ(ulid_hex(EpisodeUlid{0xAB, 0x1}), "100000000000000ab");
    EXPECT_EQ(ulid_hex(EpisodeUlid{}), "0");
    EXPECT_LT((EpisodeUlid{UINT64_MAX, 0}), (EpisodeUlid{0, 1}));

    EpisodeUlid u{0x0807060504030201, 0x100F0E0D0C0B0A09};
    auto bytes = ulid_le_bytes(u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[15], 0x10);
    EXPECT_EQ(ulid_from_le_bytes(bytes), u);
}

// The high half is the time shifted left by 16 bits plus the first two random bytes; the other
// eight fill the low half, first byte on top.
TEST(EpisodeUlid, GeneratorPutsMillisecondsOnTop) {
    const uint8_t rnd[10] = {0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8};
    EpisodeUlid u = make_ulid(0x123456789ABC, std::span<const uint8_t, 10>(rnd));
    EXPECT_EQ(u.high, 0x123456789ABCAABBull);
    EXPECT_EQ(u.low, 0x0102030405060708ull);

    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EpisodeUlid a = new_ulid(), b = new_ulid();
    EXPECT_NE(a, b);
    // The shift drops the two random bytes and leaves the milliseconds, which can't be earlier
    // than the clock reading taken before.
    EXPECT_GE(static_cast<int64_t>(a.high >> 16), before);
}

}  // namespace
}  // namespace orvanel::episode

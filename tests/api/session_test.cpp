// The session replies: session-id minting and the granted caps.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "api/session.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

// A minted id is 16 bytes: the caller's stamp, little-endian, in the first eight and a
// little-endian counter in the last eight. The counter starts at 1 in a new minter and rises by
// one per mint, so ids with equal stamps still differ.
TEST(ReplyFill, SessionIdMinting) {
    SessionIdMinter minter;
    EXPECT_EQ(to_hex(id_bytes(minter.mint(0x0102030405060708))), "08 07 06 05 04 03 02 01 01 00 00 00 00 00 00 00");
    EXPECT_EQ(to_hex(id_bytes(minter.mint(0))), "00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");

    // concurrent handshakes never share a counter value
    SessionIdMinter shared;
    std::vector<std::vector<uint64_t>> seen(4);
    std::vector<std::thread> threads;
    // Each thread appends to its own vector, so the only state the threads share is the minter.
    for (auto& out : seen)
        threads.emplace_back([&shared, &out] {
            for (int i = 0; i < 500; ++i) out.push_back(load_le<uint64_t>(shared.mint(0).data() + 8));
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& out : seen) all.insert(out.begin(), out.end());
    // 4 threads times 500 mints: 2000 distinct values from 1 to 2000 leave no gap.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2000u);

    // the process-wide minter stamps the wall clock in nanoseconds
    uint64_t before = static_cast<uint64_t>(unix_micros_now()) * 1000;
    Id16 id = mint_session_id();
    uint64_t after = static_cast<uint64_t>(unix_micros_now() + 1) * 1000;
    uint64_t stamp = load_le<uint64_t>(id.data());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Unsigned arithmetic: an unchanged counter would wrap to UINT64_MAX and fail; a rise of 1 to
    // 1000 passes.
    EXPECT_LT(load_le<uint64_t>(mint_session_id().data() + 8) - load_le<uint64_t>(id.data() + 8) - 1, 1000u);
}

TEST(ReplyFill, HandshakeCaps) {
    Id16 id{};
    // Without requested caps all three are granted.
    auto r = session_handshake_reply(id, std::nullopt);
    EXPECT_EQ(r.granted_caps, (wire::SessionCaps{true, true, true}));
    EXPECT_EQ(r.server_protocol_major, 2u);
    EXPECT_EQ(r.heartbeat_interval_micros, 30'000'000u);
    EXPECT_EQ(session_handshake_reply(id, wire::SessionCaps{true, false, true}).granted_caps,
              (wire::SessionCaps{true, false, true}));
}

}  // namespace
}  // namespace orvanel::api

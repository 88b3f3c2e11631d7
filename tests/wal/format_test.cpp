// The record layout byte for byte, and the writer tags against the b3sum tool.
#include <gtest/gtest.h>

#include "support/hex.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/wal.h"
#include "wal_test_support.h"

namespace orvanel::wal {
namespace {

using orvanel::testing::run_command;
using orvanel::testing::TempDir;

using orvanel::testing::hex;

TEST(WalFormat, WriterTagsMatchB3sum) {
    // The empty label and the two-byte é show that the tag is taken over the label's bytes,
    // whatever their number.
    for (std::string label : {"engine", "engine_tombstone_at", "engine_tombstone_at_batch", "", "é"}) {
        // printf '%s' adds no newline, which would otherwise be hashed with the label. The length
        // of 7 matches the tag's room in the header, bytes 17 to 23.
        std::string expected = run_command("printf '%s' '" + label + "' | b3sum -l 7 --no-names");
        ASSERT_FALSE(expected.empty()) << "b3sum is needed for this test";
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
        EXPECT_EQ(hex(writer_tag(label)), expected) << label;
    }
}

TEST(WalFormat, OneHundredByteDeltaMakesThe192ByteRecord) {
    TempDir dir;
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal) << wal.error().display();
    // The top 16 bits of the key are the file id, the low 48 the page number.
    const uint64_t key = (uint64_t{0xBEEF} << 48) | 0x123456789ABCull;
    auto body = testing::payload(100, 7);
    WalTransaction tx(0x1122334455667788ull, kOpUpdate, "engine_tombstone_at");
    ASSERT_TRUE(tx.stage_delta(key, 0, 100, body));
    // 56 bytes of header, 24 of delta head, 100 of payload and 12 of footer make 192.
    EXPECT_EQ(tx.record_len(), 192u);
    // Read before the commit, so it is a lower bound for the commit time checked at offset 40.
    uint64_t before = static_cast<uint64_t>(unix_micros_now());
    ASSERT_EQ((*wal)->commit(std::move(tx)).value(), 1u);

    auto rec = fs::read_file(dir / "000001.wal").value();
    ASSERT_EQ(rec.size(), 192u);
    EXPECT_EQ(get_u64(rec, 0), 0x1122334455667788ull);
    EXPECT_EQ(get_u64(rec, 8), 0u);
    EXPECT_EQ(rec[16], kOpUpdate);
    auto tag = writer_tag("engine_tombstone_at");
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), rec.begin() + 17));
    EXPECT_EQ(get_u64(rec, 24), 0u);
    EXPECT_EQ(get_u64(rec, 32), 1u);
    EXPECT_GE(get_u64(rec, 40), before);
    EXPECT_EQ(get_u32(rec, 48), 1u);
    EXPECT_EQ(get_u32(rec, 52), 192u);
    // Delta head: file id, page number high 16 and low 32 bits, range, kind, size.
    EXPECT_EQ(get_u16(rec, 56), 0xBEEF);
    // Page 0x123456789ABC is stored as its high part 0x1234, then its low part 0x56789ABC.
    EXPECT_EQ(get_u16(rec, 58), 0x1234);
    EXPECT_EQ(get_u32(rec, 60), 0x56789ABCu);
    EXPECT_EQ(get_u32(rec, 64), 0u);
    EXPECT_EQ(get_u32(rec, 68), 100u);
    EXPECT_EQ(get_u32(rec, 72), 1u);
    EXPECT_EQ(get_u32(rec, 76), 100u);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), rec.begin() + 80));
    // The footer starts at 56 + 24 + 100 = 180 and repeats the record length from offset 52.
    EXPECT_EQ(get_u32(rec, 180), 192u);
    // Compared as stored bytes, so the order of the magic's bytes is pinned too.
    EXPECT_EQ(hex(std::span(rec).subspan(184)), "efbeaddecfa27182");
}

}  // namespace
}  // namespace orvanel::wal

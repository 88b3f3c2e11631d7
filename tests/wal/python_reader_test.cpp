// An independent reader (the system python3 with struct and zlib) parses a segment we wrote.
#include <gtest/gtest.h>

#include "support/hex.h"

#include <cstdlib>
#include <sstream>

#include "core/crc32.h"
#include "support/temp_dir.h"
#include "wal/wal.h"
#include "wal_test_support.h"

namespace orvanel::wal {
namespace {

using orvanel::testing::run_command;
using orvanel::testing::TempDir;

using orvanel::testing::hex;

// Each transaction goes two ways: into the log through commit, and into the text the script should
// print for it. One comparison at the end covers every field.
TEST(WalPythonReader, ParsesOurSegment) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    // Building a std::string from a null pointer is undefined, so the test stops here when the
    // variable is unset.
    ASSERT_NE(src, nullptr);
    TempDir dir;
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);

    struct Delta {
        uint64_t key;
        uint32_t from;
        std::vector<uint8_t> bytes;
    };
    struct Tx {
        uint64_t subject;
        uint8_t op;
        std::string label;
        std::vector<Delta> deltas;
    };
    // The edges are here: subject 0 and UINT64_MAX, file id 65535, an empty delta at offset 5, and
    // a transaction with no deltas.
    const std::vector<Tx> txs = {
        {7, kOpCreate, "engine", {{(uint64_t{1} << 48) | 4096, 0, testing::payload(100, 1)}}},
        {0,
         kOpUpdate,
         "engine_tombstone_at_batch",
         {{(uint64_t{2} << 48) | 0xABCDEF012345ull, 0, testing::payload(33, 2)},
          {(uint64_t{3} << 48), 5, {}},
          {(uint64_t{65535} << 48) | 1, 0, testing::payload(9000, 3)}}},
        {UINT64_MAX, kOpDelete, "engine_tombstone_at", {}},
    };
    std::ostringstream expected;
    for (size_t i = 0; i < txs.size(); ++i) {
        const Tx& t = txs[i];
        WalTransaction tx(t.subject, t.op, t.label);
        // Counted by hand rather than taken from the transaction: the second one comes to 56 + 12
        // + 3 * 24 + 33 + 0 + 9000 = 9173 bytes.
        uint64_t len = kHeaderLen + kFooterLen;
        for (const auto& d : t.deltas) {
            ASSERT_TRUE(tx.stage_delta(d.key, d.from, d.from + static_cast<uint32_t>(d.bytes.size()), d.bytes));
            len += kDeltaHeadLen + d.bytes.size();
        }
        // Sequence numbers start at 1 in a new log, hence i + 1.
        ASSERT_EQ((*wal)->commit(std::move(tx)).value(), i + 1);
        // The op is a uint8_t, which a stream would print as a character without the cast.
        expected << "tx " << t.subject << " " << int(t.op) << " " << hex(writer_tag(t.label)) << " " << i + 1 << " "
                 << t.deltas.size() << " " << len << "\n";
        for (const auto& d : t.deltas)
            expected << "delta " << (d.key >> 48) << " " << (d.key & ((uint64_t{1} << 48) - 1)) << " " << d.from << " "
                     << d.from + d.bytes.size() << " 1 " << d.bytes.size() << " " << crc32(d.bytes) << "\n";
    }
    expected << "end\n";

    // Error output is merged in, so a Python traceback shows up in the failed comparison.
    std::string out = run_command("/usr/bin/python3 " + std::string(src) + "/tests/wal/read_segment.py " +
                                  (dir / "000001.wal").string() + " 2>&1");
    EXPECT_EQ(out, expected.str());
}

}  // namespace
}  // namespace orvanel::wal

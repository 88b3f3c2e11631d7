// An independent reader (the system python3 with struct and zlib) parses the manifests, logs
// and counter snapshot we wrote and checks every checksum.
#include <gtest/gtest.h>

#include <cstdlib>

#include "index/count_store.h"
#include "index/edge_adj_index.h"
#include "index/property_hash.h"
#include "index/property_index.h"
#include "index/rid_uuid_index.h"
#include "index_fixture.h"
#include "page/buckets.h"

namespace orvanel::index {
namespace {

using PythonReader = IndexTest;

// Writes each file through its own handle, then compares the reader's whole printed output, so a
// change in layout, byte order or integer width shows up as a text difference.
TEST_F(PythonReader, ReadsEveryIndexFile) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    // Has to stop the test here, because building a std::string from a null src below is undefined
    // behaviour.
    ASSERT_NE(src, nullptr);
    auto uuids = *RidUuidIndex::create(indexes, pm);
    ASSERT_TRUE(uuids->append(Rid::make(1, 4096), "0f8fad5b-d9cb-469f-a165-70867728950e"));
    // A rid wider than 32 bits and a non-ASCII text: the expected log_len of 83 holds 36 + 3 text
    // bytes, which leaves 22 bytes of framing for each of the two records.
    ASSERT_TRUE(uuids->append(Rid::make(1, 0xABCDEF012345ull), "n\xC3\xA9"));
    // The three WAL positions in this test differ, so a position stored in the wrong file cannot
    // pass.
    ASSERT_TRUE(uuids->write_manifest(at_wal_position(77777)));

    auto edges = *EdgeAdjPersistence::create(indexes, pm);
    ASSERT_TRUE(edges->append({EdgeAdjOp::Insert, Rid(11), Rid(12), Rid(13), 4}));
    // The high bit of the rid and the all-ones type must come back as unsigned 64-bit and 32-bit
    // numbers; a signed read would print them negative.
    ASSERT_TRUE(edges->append({EdgeAdjOp::Delete, Rid(21), Rid(22), Rid(0xFFFF000000000001ull), 0xFFFFFFFF}));
    // The manifest's count is the number passed here, not the number of log records: two records
    // are logged, yet count=1 is expected.
    ASSERT_TRUE(edges->write_manifest(1, at_wal_position(88888)));

    CountStore counts;
    counts.install({0, 3, 1, 0, 4, 1});
    ASSERT_TRUE(counts.save(indexes, at_wal_position(99999)));

    // Standard error is merged into the output, so a Python traceback appears in the failed
    // comparison. The encoding is forced so that the non-ASCII text prints as UTF-8 under any
    // locale.
    const std::string out = orvanel::testing::run_command("PYTHONIOENCODING=utf-8 /usr/bin/python3 " +
                                                          std::string(src) + "/tests/index/read_index_files.py " +
                                                          indexes.string() + " " + pages_dir.string() + " 2>&1");
    EXPECT_EQ(out,
              "UDIR version=1 schema=1 wal=77777 count=2 bucket=9002 log_len=83\n"
              "uuid 1:4096 0f8fad5b-d9cb-469f-a165-70867728950e\n"
              "uuid 1:188900966474565 n\xC3\xA9\n"
              "FIME version=1 schema=1 wal=88888 count=1 bucket=9201 log_len=74\n"
              "edge op=0 11 12 13 type=4\n"
              "edge op=1 21 22 18446462598732840961 type=4294967295\n"
              "STNC schema=1 wal=99999 counters=0,3,1,0,4,1\n");
}

TEST_F(PythonReader, ReadsThePropertyIndexFiles) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto handle = *PropertyIndex::create(indexes, pm);
    LockedPropertyMap index;
    const std::vector<TypedProperty> a = {{"color", std::string("red")}, {"n\xC3\xA9", int64_t{-5}}};
    const std::vector<TypedProperty> b = {{"color", std::string("red")}, {"ok", true}};
    // Kind 2 is written before kind 1, and rid 7 before rid 3. The log lines below keep this write
    // order, while the snapshot lines expect kinds and ids ascending.
    index_property_on_write(index, handle.get(), 2, 0xABCDEF, a);
    index_property_on_write(index, handle.get(), 1, 7, b);
    index_property_on_write(index, handle.get(), 1, 3, b);
    // Six records make four distinct keys, since both kind 1 writes share theirs. This call also
    // gets the log's pages to disk for the reader; the test itself never flushes them.
    ASSERT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(4242)));
    ASSERT_TRUE(handle->write_snapshot(index.map));

    const std::string out = orvanel::testing::run_command(
        "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + std::string(src) + "/tests/index/property_ref.py files " +
        indexes.string() + " " + bucket_path(page::kPropertyLogBucket).string() + " 2>&1");
    // Sixteen zero-padded hex digits plus the terminator fill the 17 bytes. Only the value text is
    // hashed, so "red" gives the same digits under both kinds.
    auto h = [](std::string_view text) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(property_value_hash(text)));
        return std::string(buf);
    };
    // Log offsets advance by 30 bytes of overhead plus name and value: color=red takes 30 + 5 + 3
    // = 38, and the next record, with a 3-byte name and 2-byte value, ends at 73.
    EXPECT_EQ(out, "MDIP version=1 schema=2 wal=4242 count=4 log_len=" + std::to_string(index.map.log_end()) +
                       "\n"
                       "SDIP covered=" +
                       std::to_string(index.map.log_end()) +
                       " entries=4\n"
                       "key 1 color " +
                       h("red") +
                       " 3,7\n"
                       "key 1 ok " +
                       h("true") +
                       " 3,7\n"
                       "key 2 color " +
                       h("red") +
                       " 11259375\n"
                       "key 2 n\xC3\xA9 " +
                       h("-5") +
                       " 11259375\n"
                       "log 0 op=0 kind=2 rid=11259375 color=red hash=" +
                       h("red") +
                       "\n"
                       "log 38 op=0 kind=2 rid=11259375 n\xC3\xA9=-5 hash=" +
                       h("-5") +
                       "\n"
                       "log 73 op=0 kind=1 rid=7 color=red hash=" +
                       h("red") +
                       "\n"
                       "log 111 op=0 kind=1 rid=7 ok=true hash=" +
                       h("true") +
                       "\n"
                       "log 147 op=0 kind=1 rid=3 color=red hash=" +
                       h("red") +
                       "\n"
                       "log 185 op=0 kind=1 rid=3 ok=true hash=" +
                       h("true") +
                       "\n"
                       "log end=221\n");
    // The expected log_len and covered values are built from log_end() itself, so this literal
    // pins the size: 6 * 30 + 41 text bytes.
    EXPECT_EQ(index.map.log_end(), 221u);
}

}  // namespace
}  // namespace orvanel::index

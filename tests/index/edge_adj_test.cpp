// Edge-adjacency index: record codec, replay with removals, entry-count check, batch
// appends, and appends after a trusted open.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/bytes.h"
#include "core/crc32.h"
#include "index/edge_adj_index.h"
#include "index/index_file.h"
#include "index_fixture.h"
#include "page/buckets.h"

namespace orvanel::index {
namespace {

// Checks the 37-byte records of an edge log, their replay into live and waiting edges, and the
// manifest that decides whether a reopened log is trusted. The tests append through p, write a
// manifest at the current wal value and call reopen, which swaps in a new page manager, so what
// comes back has to come from disk. An open is refused when the WAL position, the entry count or
// the log bytes do not fit the manifest. After such a refusal the manifest is gone and the log is
// written again from offset 0.
const env::MapEnvironment kNoEdgeEnv;

// The endpoints follow from the edge number, so an entry can be traced to its record: edge 9 has
// its endpoints at positions 90 and 91.
EdgeAdjRecord ins(uint64_t edge, uint32_t type = 3) {
    return {EdgeAdjOp::Insert, Rid::make(1, edge * 10), Rid::make(1, edge * 10 + 1), Rid::make(2, edge), type};
}
// A removal is matched by the edge Rid alone, so endpoints and type stay blank.
EdgeAdjRecord del(uint64_t edge) {
    return {EdgeAdjOp::Delete, Rid(), Rid(), Rid::make(2, edge), 0};
}
EdgeAdjRecord waits(uint64_t edge) {
    return {EdgeAdjOp::Pending, Rid(), Rid(), Rid::make(2, edge), 0};
}

// Sorted, so that no test depends on the order in which replay hands the edges back.
std::vector<uint64_t> edge_ids(const std::vector<EdgeAdjEntry>& edges) {
    std::vector<uint64_t> out;
    for (const auto& e : edges) out.push_back(e.edge.position());
    std::sort(out.begin(), out.end());
    return out;
}

// The edge Rid sits at byte 21, the type at 29 and the checksum at 33, over the 33 bytes before
// it: 37 in all. Each field has its own value, so swapped fields would show.
TEST(EdgeAdjRecordCodec, LayoutAndRefusals) {
    const EdgeAdjRecord r{EdgeAdjOp::Insert, Rid(0x0101), Rid(0x0202), Rid(0x0303), 0xAABBCCDD};
    auto b = encode_edge_adj_record(r);
    EXPECT_EQ(get_u64(b, 21), 0x0303u);
    EXPECT_EQ(get_u32(b, 29), 0xAABBCCDDu);
    EXPECT_EQ(*decode_edge_adj_record(b), r);

    auto text = [&](auto edit) {
        std::vector<uint8_t> v(b.begin(), b.end());
        edit(v);
        auto d = decode_edge_adj_record(v);
        return d ? std::string("ok") : d.error().display();
    };
    // An edit meant to reach a check behind the checksum has to renew it first; otherwise the crc
    // mismatch is reported instead.
    auto recrc = [](std::vector<uint8_t>& v) { store_le<uint32_t>(v.data() + 33, crc32(std::span(v).first(33))); };
    EXPECT_EQ(text([](auto& v) { v.resize(36); }), "codec: edge_adj record too short: have 36 need 37");
    // The magic prints as a number, highest byte first, so the zeroed first byte shows as the last
    // two digits.
    EXPECT_EQ(text([](auto& v) { v[0] = 0; }), "codec: edge_adj record bad magic: 45414400");
    EXPECT_EQ(*decode_edge_adj_record(encode_edge_adj_record(waits(5))), waits(5));
    EXPECT_EQ(text([&](auto& v) {
                  v[4] = 3;
                  recrc(v);
              }),
              "codec: edge_adj: unknown op byte 3");
    EXPECT_EQ(text([](auto& v) { v[4] = 7; }), "codec: edge_adj record crc mismatch");  // checksum first
}

TEST(EdgeAdjManifestCodec, ShortTextSaysWhatItNeeds) {
    // One byte under the 40 needed. The content is all zero as well, so this also shows that the
    // length is tested first.
    std::vector<uint8_t> b(39, 0);
    EXPECT_EQ(decode_log_manifest(kEdgeAdjManifest, b).error().display(),
              "codec: edge_adj manifest too short: 39 bytes (need 40)");
}

class EdgeAdjOpen : public IndexTest {
protected:
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    std::shared_ptr<EdgeAdjPersistence> make() {
        auto p = EdgeAdjPersistence::create(indexes, pm);
        EXPECT_TRUE(p);
        return *p;
    }
    // The restart has to come before make, which hands the current pm to the new object. The new p
    // stays in the fixture, so a test can go on appending after the open.
    FastPathOutcome<EdgeAdjRecovered> reopen(const env::Environment& env = kNoEdgeEnv) {
        restart();
        p = make();
        return EdgeAdjIndex::open(*p, wal, env);
    }
    fs::Path manifest() const { return indexes / "edge_adj.manifest"; }
    std::shared_ptr<EdgeAdjPersistence> p;
};

TEST_F(EdgeAdjOpen, RemovalsReplayAndTheCountIsChecked) {
    p = make();
    const std::vector<EdgeAdjRecord> batch{ins(7), ins(8), ins(9)};
    auto end = p->append_batch(batch);
    ASSERT_TRUE(end);
    // Three records of 37 bytes; append_batch returns the end of the log, and an empty batch
    // returns it unchanged.
    EXPECT_EQ(*end, 111u);
    EXPECT_EQ(*p->append_batch({}), 111u);
    ASSERT_TRUE(p->append(del(8)));
    ASSERT_TRUE(p->append(del(42)));  // never inserted: no effect
    // Every record counts, also the removal without effect: 3 from the batch and 2 single ones.
    EXPECT_EQ(p->state().appends_since_manifest, 5u);

    // Three edges went in and one came out, so a count of 3 contradicts the log, which replays to
    // 2.
    ASSERT_TRUE(p->write_manifest(3, at_wal_position(wal)));
    auto three = reopen();
    EXPECT_EQ(three.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(three.reason(), "edge_adj replay recovered 2 of 3 entries (log inconsistent with manifest)");

    p = make();  // the refused open removed the manifest: restore the files as they were
    // These appends start at offset 0 again: the log ends up with 5 records, not 10, as the offset
    // checked at the end confirms.
    ASSERT_TRUE(p->append_batch(batch));
    ASSERT_TRUE(p->append(del(8)));
    ASSERT_TRUE(p->append(del(42)));
    ASSERT_TRUE(p->write_manifest(2, at_wal_position(wal)));
    auto two = reopen();
    ASSERT_TRUE(two.is_trusted()) << two.reason();
    EXPECT_EQ(edge_ids(two.value().edges), (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(two.value().manifest.entry_count, 2u);
    auto nine = std::find_if(two.value().edges.begin(), two.value().edges.end(),
                             [](const EdgeAdjEntry& e) { return e.edge.position() == 9; });
    EXPECT_EQ(*nine, (EdgeAdjEntry{Rid::make(1, 90), Rid::make(1, 91), Rid::make(2, 9), 3}));

    // After the trusted open the next edge lands at the recorded log length.
    auto next = p->append(ins(10));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 5 * 37u + 37);
}

TEST_F(EdgeAdjOpen, WaitingEdgesReplayApartFromLiveOnes) {
    p = make();
    // 7 waits, then is placed; 8 is placed, then waits again; 9 waits and is deleted; 10 waits.
    const std::vector<EdgeAdjRecord> log{waits(7), ins(7), ins(8), waits(8), waits(9), del(9), waits(10)};
    ASSERT_TRUE(p->append_batch(log));
    // The count covers live edges and leaves waiting ones out: 7 is the one placed edge, while 8
    // and 10 come back in pending.
    ASSERT_TRUE(p->write_manifest(1, at_wal_position(wal)));
    auto opened = reopen();
    ASSERT_TRUE(opened.is_trusted()) << opened.reason();
    EXPECT_EQ(edge_ids(opened.value().edges), (std::vector<uint64_t>{7}));
    std::vector<uint64_t> waiting;
    for (Rid r : opened.value().pending) waiting.push_back(r.position());
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(waiting, (std::vector<uint64_t>{8, 10}));
}

TEST_F(EdgeAdjOpen, CleanCloseTrustedCrashStaleDamageUnavailable) {
    p = make();
    for (uint64_t e = 1; e <= 50; ++e) ASSERT_TRUE(p->append(ins(e)));
    EXPECT_FALSE(p->needs_checkpoint());
    ASSERT_TRUE(p->write_manifest(50, at_wal_position(wal)));
    auto clean = reopen();
    ASSERT_TRUE(clean.is_trusted()) << clean.reason();
    EXPECT_EQ(clean.value().edges.size(), 50u);

    // This append has no manifest after it. The one on disk still records 1000 while the WAL now
    // stands at 1100, which makes the open stale.
    ASSERT_TRUE(p->append(ins(51)));
    wal += 100;  // killed after a write: no manifest at the new high-water
    auto crashed = reopen();
    EXPECT_EQ(crashed.kind(), FastPathKind::Stale);
    EXPECT_FALSE(fs::path_exists(manifest()));

    // Rebuild from offset 0, stamp, and damage the log on disk.
    for (uint64_t e = 1; e <= 51; ++e) ASSERT_TRUE(p->append(ins(e)));
    ASSERT_TRUE(p->write_manifest(51, at_wal_position(wal)));
    // Byte 10 of the record at index 20. Its checksum then fails, so replay stops at that record's
    // start, 20 * 37 = 740, of 51 * 37 = 1887 bytes.
    flip_byte(bucket_path(page::kEdgeAdjLogBucket), 37 * 20 + 10);
    auto damaged = reopen();
    EXPECT_EQ(damaged.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(damaged.reason(), "edge_adj log replay stopped early at offset 740 of 1887 (likely corruption)");

    // The refused open above removed the manifest, so a second try has nothing to check against.
    EXPECT_EQ(reopen().reason(), "edge_adj: no manifest on disk");
    write_bytes(manifest(), std::vector<uint8_t>(39, 0));
    EXPECT_EQ(reopen().reason(),
              "edge_adj manifest decode failed: codec: edge_adj manifest too short: 39 bytes (need 40)");
}

TEST_F(EdgeAdjOpen, ReadsBackTheManifestItWrote) {
    p = make();
    ASSERT_TRUE(p->append(ins(7)));
    ASSERT_TRUE(p->write_manifest(1, at_wal_position(wal)));
    auto m = read_edge_adj_manifest(manifest());
    ASSERT_TRUE(m) << m.error().display();
    // The last field is the log length, 37 bytes for the one record.
    EXPECT_EQ(*m, (LogManifest{1, 1, wal, 1, page::kEdgeAdjLogBucket, 37}));
    write_bytes(manifest(), std::vector<uint8_t>(39, 0));
    EXPECT_EQ(read_edge_adj_manifest(manifest()).error().display(),
              "codec: edge_adj manifest too short: 39 bytes (need 40)");
}

TEST_F(EdgeAdjOpen, NeedsCheckpointAfter4096Appends) {
    p = make();
    std::vector<EdgeAdjRecord> batch;
    // One short of the threshold: a batch counts by its records, not as one append.
    for (uint64_t e = 1; e <= 4095; ++e) batch.push_back(ins(e));
    ASSERT_TRUE(p->append_batch(batch));
    EXPECT_FALSE(p->needs_checkpoint());
    ASSERT_TRUE(p->append(ins(5000)));
    EXPECT_TRUE(p->needs_checkpoint());
    // Writing the manifest sets the count of appends back, which ends the need for a checkpoint.
    ASSERT_TRUE(p->write_manifest(4096, at_wal_position(wal)));
    EXPECT_FALSE(p->needs_checkpoint());
}

}  // namespace
}  // namespace orvanel::index

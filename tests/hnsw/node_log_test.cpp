// Node records, hnsw.manifest, node-log appends and replay.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/bytes.h"
#include "core/crc32.h"
#include "hnsw/manifest.h"
#include "hnsw/node_record.h"
#include "hnsw/paged_node_log.h"
#include "page/buckets.h"
#include "persistence_fixture.h"
#include "support/scoped_fault.h"

namespace orvanel::hnsw {
namespace {

using testing::DbFolder;
using testing::sample_node;

std::string codec_text(const auto& result) {
    return result ? std::string("ok") : result.error().display();
}

// Rewrites L and the checksum after a test has changed a record's bytes.
void reseal(std::vector<uint8_t>& rec) {
    uint32_t l = static_cast<uint32_t>(rec.size() - 4);
    store_le<uint32_t>(rec.data() + 4, l);
    store_le<uint32_t>(rec.data() + l, crc32(std::span(rec).first(l)));
}

TEST(NodeRecord, RoundTripsEveryFieldAndLayout) {
    HnswNode n = sample_node(42, 2);
    std::vector<uint8_t> rec = encode_node_record(n);
    // 54 fixed + 12 vector + 1 + lists (4+24, 4+16, 4+8) + 4 checksum.
    ASSERT_EQ(rec.size(), 54u + 12 + 1 + 28 + 20 + 12 + 4);
    EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "LDON");
    EXPECT_EQ(get_u32(rec, 4), rec.size() - 4);
    EXPECT_EQ(rec[48], 2);  // level
    EXPECT_EQ(rec[49], 0);  // F32
    EXPECT_EQ(get_u32(rec, 50), 12u);
    auto d = decode_node_record(rec);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->length, rec.size());
    EXPECT_EQ(d->node, n);

    HnswNode bits = sample_node(5, 0);
    bits.vector = StoredVector{VectorEncoding::RaBitQ, {}, {0xA5}};
    auto db = decode_node_record(encode_node_record(bits));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->node, bits);

    // A tombstoned node goes without its vector, and such a record reads back tombstoned.
    HnswNode gone = sample_node(6, 0);
    gone.tombstone = true;
    std::vector<uint8_t> withdrawn = encode_node_record(gone);
    EXPECT_EQ(get_u32(withdrawn, 50), 0u);
    auto dg = decode_node_record(withdrawn);
    ASSERT_TRUE(dg);
    EXPECT_TRUE(dg->node.tombstone);
    EXPECT_TRUE(dg->node.vector.values.empty());
    EXPECT_EQ(dg->node.neighbours, gone.neighbours);

    // A kind byte outside 1..5 reads as a node.
    rec[46] = 0;
    reseal(rec);
    EXPECT_EQ(decode_node_record(rec)->node.header.kind, RecordKind::Node);
}

TEST(NodeRecord, RefusesDamageWithItsText) {
    const std::vector<uint8_t> good = encode_node_record(sample_node(1, 1));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"eleven bytes", [](auto& r) { r.resize(11); }, "codec: record too short"},
        {"bad magic", [](auto& r) { r[0] = 'X'; }, "codec: node record bad magic: 4e4f4458"},
        {"cut", [](auto& r) { r.resize(40); }, "codec: record truncated: have 40 need " + std::to_string(good.size())},
        {"flipped bit", [](auto& r) { r[60] ^= 1; }, "codec: node record crc mismatch"},
        {"f32 length",
         [](auto& r) {
             store_le<uint32_t>(r.data() + 50, 10);
             reseal(r);
         },
         "codec: f32 vector len not multiple of 4"},
        {"encoding",
         [](auto& r) {
             r[49] = 3;
             reseal(r);
         },
         "codec: unknown vec_dtype: 3"},
        // Checksums that hold over lengths that do not: nothing is read past L, nothing is
        // sized from a count the record cannot hold.
        {"L below fixed fields",
         [](auto& r) {
             r.resize(30);
             r.resize(34);
             reseal(r);
         },
         "codec: node record length 30 too small for its fields"},
        {"vector past L",
         [](auto& r) {
             store_le<uint32_t>(r.data() + 50, 0x7FFFFFF0);
             reseal(r);
         },
         "codec: node record length " + std::to_string(good.size() - 4) + " too small for its fields"},
        {"list count past L",
         [](auto& r) {
             store_le<uint32_t>(r.data() + 67, 0xFFFFFFFF);
             reseal(r);
         },
         "codec: node record length " + std::to_string(good.size() - 4) + " too small for its fields"},
        {"more lists than bytes",
         [](auto& r) {
             r[66] = 200;
             reseal(r);
         },
         "codec: node record length " + std::to_string(good.size() - 4) + " too small for its fields"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> rec = good;
        c.damage(rec);
        EXPECT_EQ(codec_text(decode_node_record(rec)), c.text) << c.name;
    }
}

TEST(HnswManifestCodec, RoundTripsAsSeventyBytes) {
    HnswManifest m;
    m.entry_id = 0x1122334455667788;
    m.entry_level = 3;
    m.node_count = 12;
    m.last_wal_lsn = 4096;
    m.bucket_ids = {9001};
    auto bytes = encode_hnsw_manifest(m);
    ASSERT_EQ(bytes.size(), 70u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "WSNH");
    EXPECT_EQ(get_u32(bytes, 66), crc32(std::span(bytes).first(66)));
    auto d = decode_hnsw_manifest(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, m);
    bytes.push_back(0xEE);  // trailing bytes are ignored
    EXPECT_TRUE(decode_hnsw_manifest(bytes));
}

TEST(HnswManifestCodec, RefusesDamageWithItsText) {
    HnswManifest m;
    m.bucket_ids = {9001};
    const auto good = encode_hnsw_manifest(m);
    auto with = [&](auto f) {
        auto b = good;
        f(b);
        return codec_text(decode_hnsw_manifest(b));
    };
    EXPECT_EQ(codec_text(decode_hnsw_manifest({})), "codec: manifest too short: 0 bytes");
    EXPECT_EQ(with([](auto& b) { b.resize(67); }), "codec: manifest too short: 67 bytes");
    EXPECT_EQ(with([](auto& b) { b[3] = 0; }), "codec: manifest bad magic: 004e5357");
    EXPECT_EQ(with([](auto& b) { b[4] = 1; }), "codec: manifest unsupported version: 1");
    // A damaged bucket count is checked against the length before anything is sized from it.
    EXPECT_EQ(with([](auto& b) { store_le<uint32_t>(b.data() + 56, 0xFFFFFFFF); }),
              "codec: manifest truncated: have 70 need 8589934658");
    std::string crc = with([](auto& b) { b[20] ^= 1; });
    EXPECT_TRUE(crc.starts_with("codec: manifest crc mismatch: stored=")) << crc;
}

TEST(NodeLog, AppendsCountAndManifestRecordsEnd) {
    DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes / "deep");
    EXPECT_TRUE(std::filesystem::is_directory(db.indexes / "deep"));
    EXPECT_TRUE(log->take_dirty());
    EXPECT_FALSE(log->take_dirty());
    uint64_t one = encode_node_record(sample_node(1)).size();
    EXPECT_EQ(*log->append(sample_node(1)), one);
    EXPECT_EQ(*log->append(sample_node(2)), 2 * one);
    auto m = log->write_manifest(2, 1, 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->last_wal_lsn, 2 * one + kSyncMarkLength);  // the sync's mark counts in
    EXPECT_EQ(log->appends(), 0u);
    auto disk = decode_hnsw_manifest(*fs::read_file(db.indexes / "deep" / "hnsw.manifest"));
    EXPECT_EQ(*disk, *m);
    EXPECT_FALSE(std::filesystem::exists(db.indexes / "deep" / "hnsw.manifest.tmp"));
    for (int i = 0; i < 4095; ++i) (void)log->append(sample_node(3));
    EXPECT_FALSE(log->needs_checkpoint());
    (void)log->append(sample_node(3));
    EXPECT_TRUE(log->needs_checkpoint());
}

TEST(NodeLog, ReplayKeepsLastRecordPerIdAndStopsAtDamage) {
    DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes);
    HnswNode first = sample_node(1), later = sample_node(1, 0);
    later.vector.values = {9, 9, 9};
    (void)log->append(first);
    (void)log->append(sample_node(2));
    uint64_t before_last = *log->append(later);
    uint64_t end = *log->append(sample_node(3));

    auto all = replay_node_log(*db.pages, page::kHnswNodeLogBucket, end);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->consumed, end);
    auto nodes = testing::by_id(all->nodes);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], later);

    // Stopping short of a record: the cut record and everything after it are left.
    auto cut = replay_node_log(*db.pages, page::kHnswNodeLogBucket, end - 5);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->consumed, before_last);
    EXPECT_EQ(cut->nodes.size(), 2u);

    // Fewer than 12 bytes to go: not decoded.
    auto tail = replay_node_log(*db.pages, page::kHnswNodeLogBucket, before_last + 11);
    EXPECT_EQ(tail->consumed, before_last);

    // Damage is stepped over to the next whole record: the one it hit is lost, the node's
    // earlier record stands, the later records are read.
    std::vector<uint8_t> junk(16, 0x5A);
    const uint64_t later_start = before_last - encode_node_record(later).size();
    ASSERT_TRUE(db.pages->write_at(Rid::make(page::kHnswNodeLogBucket, later_start), junk));
    auto damaged = replay_node_log(*db.pages, page::kHnswNodeLogBucket, end);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->consumed, end);
    EXPECT_EQ(damaged->skipped, 1u);
    auto kept = testing::by_id(damaged->nodes);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], first);

    // A bound beyond the bucket file reads what the file holds.
    auto beyond = replay_node_log(*db.pages, page::kHnswNodeLogBucket, uint64_t{1} << 40);
    ASSERT_TRUE(beyond) << beyond.error().display();
    EXPECT_EQ(beyond->consumed, end);
}

// Each sync of the log leaves a mark after the records it made durable: the open takes every
// record before the last mark, whatever manifest it finds (the last one, an older one, none),
// and leaves those after it, which may belong to a write refused since. A sync that fails
// takes its mark back, in memory and on disk.
TEST(NodeLog, ReplayTakesTheRecordsBeforeTheLastSyncThatWentThrough) {
    DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes);
    HnswNode synced = sample_node(1), refused = sample_node(1);
    synced.vector.values = {5, 5, 5};
    refused.vector.values = {9, 9, 9};
    ASSERT_TRUE(log->append(sample_node(1)));
    ASSERT_TRUE(log->write_manifest(1, 1, 1));
    const auto older = *fs::read_file(log->manifest_path());
    ASSERT_TRUE(log->append(synced));
    ASSERT_TRUE(log->append(sample_node(2)));
    ASSERT_TRUE(log->write_manifest(1, 1, 2));
    const uint64_t synced_end = log->end();
    ASSERT_TRUE(log->append(refused));
    {
        orvanel::testing::ScopedFault fault({{fs::Op::Rename, "hnsw.manifest", EIO, 0, -1}});
        ASSERT_FALSE(log->write_manifest(1, 1, 2));
    }
    ASSERT_TRUE(log->append(sample_node(3)));  // its sync never came
    db.restart();
    const uint64_t older_end = decode_hnsw_manifest(older)->last_wal_lsn;
    for (const auto& [what, bound] : std::vector<std::pair<const char*, std::optional<uint64_t>>>{
             {"its manifest", synced_end}, {"an older manifest", older_end}, {"no manifest", std::nullopt}}) {
        SCOPED_TRACE(what);
        auto r = replay_node_log(*db.pages, page::kHnswNodeLogBucket, bound);
        ASSERT_TRUE(r) << r.error().display();
        auto nodes = testing::by_id(r->nodes);
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_EQ(nodes[0], synced);
        EXPECT_EQ(r->consumed, synced_end);
        EXPECT_EQ(r->skipped, 0u);
    }
    // Appends made while such a log waits for its replay go over what it leaves, never after it
    // (a later mark would vouch for it), whatever manifest is found.
    for (const bool older_manifest : {true, false}) {
        SCOPED_TRACE(older_manifest ? "an older manifest" : "no manifest");
        if (older_manifest) {
            ASSERT_TRUE(fs::replace_file(log->manifest_path(), older));
        } else {
            ASSERT_TRUE(fs::remove_file(log->manifest_path()));
        }
        db.restart();
        auto waiting = *PagedNodeLog::create(db.pages, db.indexes);
        waiting->append_after_existing();
        EXPECT_EQ(waiting->end(), synced_end);
        EXPECT_TRUE(waiting->holds_unreplayed());
    }
}

TEST(NodeLog, ReplayStepsOverZeroPaddingToAPageBoundary) {
    DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes);
    (void)log->append(sample_node(1));
    log->append_after_existing();  // next append starts a fresh page
    uint64_t end = *log->append(sample_node(2));
    EXPECT_GT(end, 65536u);
    auto r = replay_node_log(*db.pages, page::kHnswNodeLogBucket, end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->consumed, end);
}

// Appends into fresh pages fail once the bucket file cannot grow: the first append that needs
// a new page is lost. The count of appends it took; the log's end before it.
std::pair<int, uint64_t> append_until_lost(PagedNodeLog& log, uint64_t id) {
    orvanel::testing::ScopedFault fault({{fs::Op::Allocate, "data.9001", ENOSPC, 0, -1}});
    for (int i = 1; i < 10000; ++i) {
        uint64_t before = log.end();
        if (!log.append(sample_node(id))) return {i, before};
    }
    ADD_FAILURE() << "no append failed";
    return {0, 0};
}

TEST(NodeLog, NoManifestCoversALostAppendUntilARewriteMendsIt) {
    DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes);
    ASSERT_TRUE(log->append(sample_node(1)));
    ASSERT_TRUE(log->write_manifest(1, 1, 1));
    EXPECT_EQ(log->losses(), 0u);

    auto [appends, before] = append_until_lost(*log, 2);
    ASSERT_GT(appends, 0);
    EXPECT_EQ(log->losses(), 1u);
    EXPECT_EQ(log->end(), before);
    // A rewrite that failed is not tried again before an append has gone through.
    EXPECT_TRUE(log->mend_due());
    log->note_failed_rewrite();
    EXPECT_FALSE(log->mend_due());
    // Appends work again, yet the record lost before them keeps every manifest away, with the
    // failed append's own error.
    ASSERT_TRUE(log->append(sample_node(3)));
    EXPECT_TRUE(log->mend_due());
    auto refused = log->write_manifest(1, 1, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_NE(refused.error().display().find("data.9001"), std::string::npos) << refused.error().display();
    EXPECT_FALSE(log->covers(log->end()));
    EXPECT_EQ(decode_hnsw_manifest(*fs::read_file(log->manifest_path()))->node_count, 1u);

    // A rewrite from a snapshot taken before a later loss mends only the earlier one.
    const std::vector<HnswNode> nodes = {sample_node(1), sample_node(2), sample_node(3)};
    auto rewrite = log->write_rewrite(nodes, log->end(), log->losses());
    ASSERT_TRUE(rewrite);
    ASSERT_GT(append_until_lost(*log, 4).first, 0);
    EXPECT_FALSE(log->install_rewrite(*rewrite, 1, 1, 4));  // installed, but the later loss keeps the manifest away
    EXPECT_TRUE(log->lost_append());
    rewrite = log->write_rewrite(nodes, log->end(), log->losses());
    ASSERT_TRUE(rewrite);
    auto installed = log->install_rewrite(*rewrite, 1, 1, 3);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_FALSE(log->lost_append());
    EXPECT_FALSE(log->mend_due());
    EXPECT_EQ(installed->last_wal_lsn, log->end());
    ASSERT_TRUE(log->append(sample_node(5)));
    EXPECT_TRUE(log->write_manifest(1, 1, 4));
}

}  // namespace
}  // namespace orvanel::hnsw

namespace orvanel::hnsw {
namespace {

// The system python3 (struct, zlib) reads what the log and the manifest hold.
// Inserts and replaces from several threads, each on ids of its own with the write's sequence
// number in the vector's last place: read in order, the log must never hold a copy of a node
// older than one before it (a kill right after would restore that older state), and its last
// copy of every node is the graph's node as it stands.
TEST(NodeLog, CopiesLandInTheOrderOfTheChangesThatMadeThem) {
    constexpr uint16_t kDims = 8;
    constexpr int kThreads = 6, kIdsPerThread = 12, kRounds = 25;
    DbFolder db;
    auto index = build_ann_index(kDims, db.indexes, HnswCodecKind::Int8);
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    Hnsw& g = *index->hnsw();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&g, t] {
            std::mt19937 rng(t + 1);
            std::normal_distribution<float> normal;
            for (int round = 1; round <= kRounds; ++round) {
                for (int i = 0; i < kIdsPerThread; ++i) {
                    const uint64_t id = 1 + t * kIdsPerThread + i;
                    std::vector<float> v(kDims);
                    for (float& x : v) x = normal(rng);
                    v.back() = static_cast<float>(round);
                    if (id % 2 == 0) {
                        g.insert(id, testing::header_for(id), v);
                    } else {  // an embedding attached to a live record
                        g.insert_if_live(id, v, [](uint64_t id) { return std::optional(testing::header_for(id)); });
                    }
                }
            }
        });
    }
    for (auto& w : writers) w.join();

    const uint64_t end = index->node_log()->end();
    auto bytes = db.pages->read_at(Rid::make(page::kHnswNodeLogBucket, 0), end);
    ASSERT_TRUE(bytes);
    std::map<uint64_t, HnswNode> last;
    size_t records = 0, older_after_newer = 0;
    for (uint64_t pos = 0; pos < end;) {
        if (decode_sync_mark(std::span<const uint8_t>(*bytes).subspan(pos))) {
            pos += kSyncMarkLength;
            continue;
        }
        auto rec = decode_node_record(std::span<const uint8_t>(*bytes).subspan(pos));
        if (!rec) {  // zero padding up to a page boundary
            pos = (pos / db.pages->page_size() + 1) * db.pages->page_size();
            continue;
        }
        pos += rec->length;
        ++records;
        auto [it, fresh] = last.try_emplace(rec->node.id, rec->node);
        if (!fresh) {
            older_after_newer += rec->node.vector.values.back() < it->second.vector.values.back();
            it->second = std::move(rec->node);
        }
    }
    EXPECT_EQ(older_after_newer, 0u) << "of " << records << " records";
    std::map<uint64_t, HnswNode> now;
    for (HnswNode& n : g.snapshot_nodes()) now.emplace(n.id, std::move(n));
    ASSERT_EQ(last.size(), now.size());
    size_t stale = 0;
    for (const auto& [id, node] : now) {
        const HnswNode& logged = last.at(id);
        stale += logged.vector.values != node.vector.values || logged.neighbours != node.neighbours;
    }
    EXPECT_EQ(stale, 0u) << "nodes whose last copy is not their state";
}

TEST(NodeLog, AnIndependentReaderAgreesWithTheFiles) {
    testing::DbFolder db;
    auto log = *PagedNodeLog::create(db.pages, db.indexes);
    std::vector<HnswNode> nodes = {testing::sample_node(3, 0), testing::sample_node(4, 2)};
    for (const auto& n : nodes) (void)log->append(n);
    ASSERT_TRUE(log->write_manifest(4, 2, 2));
    uint64_t end = log->end();
    db.restart();
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string out = orvanel::testing::run_command(
        "/usr/bin/python3 " + std::string(src) + "/tests/hnsw/read_node_log.py " +
        (db.indexes / "hnsw.manifest").string() + " " + db.bucket_file().string() + " " + std::to_string(end));
    EXPECT_EQ(out, "manifest WSNH 2 4 2 2 " + std::to_string(end) +
                       " [9001] 1 70\n"
                       "node 3 0 0 12 [3]\n"
                       "node 4 2 0 12 [3, 2, 1]\n"
                       "sync 1\n"
                       "end " +
                       std::to_string(end) + "\n");
}

}  // namespace
}  // namespace orvanel::hnsw

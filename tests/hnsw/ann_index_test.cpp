// The vector-index handle: build, attach, open with every outcome, restart and crash recovery,
// and the refill of vectors the restored graph lacks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/bytes.h"
#include "hnsw/manifest.h"
#include "hnsw/node_record.h"
#include "page/buckets.h"
#include "persistence_fixture.h"

namespace orvanel::hnsw {
namespace {

using testing::clustered;
using testing::DbFolder;
using testing::header_for;

constexpr uint16_t kAnnDims = 8;

std::shared_ptr<AnnIndex> fresh(uint16_t dims = kAnnDims, HnswCodecKind codec = HnswCodecKind::Int8) {
    return build_ann_index(dims, std::nullopt, codec);
}

void fill(AnnIndex& index, const std::vector<std::vector<float>>& data, uint64_t first_id = 1) {
    for (size_t i = 0; i < data.size(); ++i) index.hnsw()->insert(first_id + i, header_for(first_id + i), data[i]);
}

std::vector<std::vector<AnnHit>> answers(const Hnsw& g, const std::vector<std::vector<float>>& queries) {
    std::vector<std::vector<AnnHit>> out;
    for (const auto& q : queries) out.push_back(g.search(q, 10));
    return out;
}

void write_manifest_file(const std::filesystem::path& folder, const HnswManifest& m) {
    std::filesystem::create_directories(folder);
    auto bytes = encode_hnsw_manifest(m);
    std::ofstream(folder / "hnsw.manifest", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Restarts the folder and opens the node log into a fresh index, which must hold the graph as
// `before` does and answer `queries` as it does.
std::shared_ptr<AnnIndex> reopen_as_before(DbFolder& db, const AnnIndex& before,
                                           const std::vector<std::vector<float>>& queries,
                                           PersistenceOutcome* outcome = nullptr) {
    const auto expected = answers(*before.hnsw(), queries);
    db.restart();
    auto after = fresh();
    PersistenceOutcome out = after->open_persistence(db.pages, db.indexes);
    EXPECT_TRUE(out.restored);
    EXPECT_FALSE(out.degraded) << out.reason;
    EXPECT_EQ(out.node_count, before.hnsw()->len());
    EXPECT_EQ(testing::by_id(after->hnsw()->snapshot_nodes()), testing::by_id(before.hnsw()->snapshot_nodes()));
    EXPECT_EQ(after->hnsw()->entry_point(), before.hnsw()->entry_point());
    EXPECT_EQ(answers(*after->hnsw(), queries), expected);
    if (outcome) *outcome = out;
    return after;
}

TEST(BuildAnnIndex, FillsGraphAndCompactorParameters) {
    auto index = build_ann_index(4, std::filesystem::path("/x/indexes"), HnswCodecKind::RaBitQ);
    const Hnsw& g = *index->hnsw();
    EXPECT_EQ(g.m(), 16u);
    EXPECT_EQ(g.ef_construction(), 64u);
    EXPECT_EQ(g.ef_search(), 32u);
    EXPECT_EQ(g.seed(), 0xBAD5EEDu);
    EXPECT_EQ(g.metric(), kMetricCosine);
    EXPECT_EQ(g.codec(), VectorCodec(RaBitQCodec{{0, 0, 0, 0}, 1.0f}));
    EXPECT_EQ(index->compactor()->params().seed, 0xC04C0C4Cu);
    EXPECT_EQ(index->compactor()->params().dims, 4u);
    EXPECT_EQ(index->compactor()->hnsw(), index->hnsw());
    EXPECT_EQ(index->compactor()->index_folder(), std::filesystem::path("/x/indexes"));
    EXPECT_FALSE(index->node_log());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(fresh(4)->hnsw()->codec()));
    EXPECT_EQ(build_ann_index(0, std::nullopt, HnswCodecKind::RaBitQ)->hnsw()->codec(),
              VectorCodec(RaBitQCodec{{}, 1.0f}));
}

TEST(AnnIndex, IndexesOnlyBodiesOfExactlyDimsFloats) {
    auto index = fresh(2);
    std::vector<uint8_t> body;
    put_f32(body, 1.0f);
    put_f32(body, 2.0f);
    EXPECT_TRUE(index->index_vector_blob(1, header_for(1), body));
    EXPECT_FALSE(index->index_vector_blob(2, header_for(2), std::span(body).first(7)));
    body.resize(12);
    EXPECT_FALSE(index->index_vector_blob(3, header_for(3), body));
    EXPECT_EQ(index->hnsw()->len(), 1u);
}

TEST(AnnIndex, RestartRestoresAnIdenticalGraph) {
    DbFolder db;
    auto data = clustered(300, kAnnDims, 6, 11);
    auto queries = clustered(20, kAnnDims, 6, 12);
    auto before = fresh();
    ASSERT_TRUE(before->attach_persistence(db.pages, db.indexes));
    EXPECT_TRUE(std::filesystem::exists(db.indexes / "hnsw.manifest"));
    fill(*before, data);
    ASSERT_TRUE(before->hnsw()->flush_manifest());
    uint64_t log_end = before->node_log()->end();
    PersistenceOutcome out;
    auto after = reopen_as_before(db, *before, queries, &out);
    EXPECT_EQ(out.node_count, 300u);
    EXPECT_EQ(out.reason,
              "manifest node_count=300 last_wal_lsn=" + std::to_string(log_end) + " schema_ver=1 degraded=false");

    // Later appends follow the replayed records, and the log is attached.
    ASSERT_TRUE(after->node_log());
    EXPECT_EQ(db.pages->append_cursor(page::kHnswNodeLogBucket), log_end);
    after->hnsw()->insert(1000, header_for(1000), data[0]);
    EXPECT_GT(after->node_log()->end(), log_end);
}

TEST(AnnIndex, CrashMidAppendLoadsTheRecordsBeforeTheCut) {
    DbFolder db;
    auto data = clustered(60, kAnnDims, 3, 5);
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    fill(*index, std::vector(data.begin(), data.begin() + 40));
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    uint64_t good_end = index->node_log()->end();
    fill(*index, std::vector(data.begin() + 40, data.end()), 41);
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    uint64_t manifest_end = index->node_log()->end();
    db.restart();
    // The append of the record at good_end was torn: its tail never reached the disk.
    {
        std::fstream f(db.bucket_file(), std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> zeros(manifest_end - good_end - 20, 0);
        f.seekp(static_cast<std::streamoff>(good_end + 20));
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    db.restart();
    auto after = fresh();
    PersistenceOutcome out = after->open_persistence(db.pages, db.indexes);
    EXPECT_TRUE(out.restored);
    EXPECT_TRUE(out.degraded);
    EXPECT_EQ(out.node_count, 40u);
    EXPECT_EQ(after->node_log()->end(), good_end);
    EXPECT_EQ(db.pages->append_cursor(page::kHnswNodeLogBucket), good_end);
    EXPECT_TRUE(out.reason.ends_with("degraded=true")) << out.reason;
    // The refill puts back what the log lost.
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<VectorBlobRecord> blobs;
    for (size_t i = 0; i < data.size(); ++i) {
        std::vector<uint8_t> body;
        for (float v : data[i]) put_f32(body, v);
        bodies.push_back(std::move(body));
    }
    for (size_t i = 0; i < data.size(); ++i) blobs.push_back({i + 1, header_for(i + 1), bodies[i]});
    EXPECT_EQ(after->insert_missing(blobs), 20u);
    EXPECT_EQ(after->hnsw()->len(), 60u);
    EXPECT_EQ(after->insert_missing(blobs), 0u);
}

TEST(AnnIndex, OutcomesThatRefuseTheLog) {
    struct Case {
        const char* name;
        std::function<void(DbFolder&)> setup;
        std::string reason;
    };
    HnswManifest base;
    base.bucket_ids = {9001};
    const std::vector<Case> cases = {
        {"no manifest", [](DbFolder&) {}, "no manifest on disk"},
        {"empty manifest",
         [](DbFolder& db) {
             std::filesystem::create_directories(db.indexes);
             std::ofstream(db.indexes / "hnsw.manifest");
         },
         "manifest decode failed: codec: manifest too short: 0 bytes"},
        {"version 1",
         [&](DbFolder& db) {
             auto m = base;
             m.version = 1;
             write_manifest_file(db.indexes, m);
         },
         "manifest decode failed: codec: manifest unsupported version: 1"},
        {"schema 2",
         [&](DbFolder& db) {
             auto m = base;
             m.schema_ver = 2;
             write_manifest_file(db.indexes, m);
         },
         "schema_ver mismatch: manifest=2 expected=1"},
        {"damaged first record",
         [&](DbFolder& db) {
             std::vector<uint8_t> junk(4096, 0x33);
             (void)db.pages->append(page::kHnswNodeLogBucket, junk);
             db.restart();
             auto m = base;
             m.last_wal_lsn = 4096;
             m.node_count = 5;
             write_manifest_file(db.indexes, m);
         },
         "node-log replay recovered 0 usable records (stopped at offset 0 of 4096); rebuilding"},
        {"a log the manifest vouches for is missing",
         [&](DbFolder& db) {
             auto m = base;
             m.last_wal_lsn = 1 << 20;
             m.node_count = 5;
             write_manifest_file(db.indexes, m);
         },
         "node-log replay recovered 0 usable records (stopped at offset 0 of 1048576); rebuilding"},
        {"folder cannot be made",
         [](DbFolder& db) {
             std::filesystem::create_directories(db.dir.path());
             std::ofstream(db.indexes);  // a file where the folder should be
         },
         "open persistence: "},
    };
    for (const auto& c : cases) {
        DbFolder db;
        c.setup(db);
        auto index = fresh();
        PersistenceOutcome out = index->open_persistence(db.pages, db.indexes);
        EXPECT_TRUE(out.reason.starts_with(c.reason)) << c.name << ": " << out.reason;
        if (!c.reason.ends_with(": ")) {
            EXPECT_EQ(out.reason, c.reason) << c.name;
        }
        EXPECT_FALSE(out.restored) << c.name;
        EXPECT_FALSE(out.degraded) << c.name;
        EXPECT_EQ(out.node_count, 0u) << c.name;
        EXPECT_FALSE(index->node_log()) << c.name;
    }
}

// The log is read to its last whole record whatever its length or its manifest: a bucket cut
// off a page boundary, cut inside a record or put back from an older copy gives back every node
// whose record is whole, a manifest older than the log costs nothing, and later writes are taken.
TEST(AnnIndex, ALogShorterOrLongerThanItsManifestGivesBackEveryWholeRecord) {
    auto data = clustered(50, kAnnDims, 3, 31);
    struct Case {
        const char* what;
        std::function<void(DbFolder&, const std::vector<uint8_t>& older_log, const std::vector<uint8_t>& older_manifest,
                           uint64_t older_end)>
            damage;
        uint64_t nodes;
        bool degraded;
    };
    auto put = [](const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const std::vector<Case> cases = {
        {"cut by one byte",
         [](DbFolder& db, auto&, auto&, uint64_t) {
             std::filesystem::resize_file(db.bucket_file(), std::filesystem::file_size(db.bucket_file()) - 1);
         },
         40, false},
        {"cut inside a record",
         [](DbFolder& db, auto&, auto&, uint64_t older_end) {
             std::filesystem::resize_file(db.bucket_file(), older_end + 7);
         },
         30, true},
        {"an older copy", [&](DbFolder& db, auto& log, auto&, uint64_t) { put(db.bucket_file(), log); }, 30, true},
        {"an older manifest",
         [&](DbFolder& db, auto&, auto& manifest, uint64_t) { put(db.indexes / "hnsw.manifest", manifest); }, 40,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DbFolder db;
        auto index = fresh();
        ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
        fill(*index, std::vector(data.begin(), data.begin() + 30));
        ASSERT_TRUE(index->sync_node_log());
        const uint64_t older_end = index->node_log()->end();
        const auto older_log = *fs::read_file(db.bucket_file());
        const auto older_manifest = *fs::read_file(db.indexes / "hnsw.manifest");
        fill(*index, std::vector(data.begin() + 30, data.begin() + 40), 31);
        ASSERT_TRUE(index->sync_node_log());
        index.reset();
        db.restart();
        c.damage(db, older_log, older_manifest, older_end);
        db.restart();
        auto after = fresh();
        PersistenceOutcome out = after->open_persistence(db.pages, db.indexes);
        ASSERT_TRUE(out.restored) << out.reason;
        EXPECT_EQ(out.node_count, c.nodes) << out.reason;
        EXPECT_EQ(out.degraded, c.degraded) << out.reason;
        for (uint64_t id = 1; id <= c.nodes; ++id) EXPECT_EQ(after->hnsw()->search(data[id - 1], 1).at(0).id, id);
        // Later writes are taken and outlive a kill.
        fill(*after, std::vector(data.begin() + 40, data.end()), 41);
        ASSERT_TRUE(after->sync_node_log());
        after.reset();
        db.kill();
        auto third = fresh();
        PersistenceOutcome again = third->open_persistence(db.pages, db.indexes);
        ASSERT_TRUE(again.restored) << again.reason;
        for (uint64_t id = 41; id <= 50; ++id) EXPECT_EQ(third->hnsw()->search(data[id - 1], 1).at(0).id, id);
    }
}

TEST(AnnIndex, EmptyManifestReadsTheWholeBucket) {
    DbFolder db;
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));  // writes count 0, end 0
    auto again = fresh();
    PersistenceOutcome empty = again->open_persistence(db.pages, db.indexes);
    EXPECT_TRUE(empty.restored);
    EXPECT_EQ(empty.node_count, 0u);
    EXPECT_EQ(empty.reason, "manifest node_count=0 last_wal_lsn=0 schema_ver=1 degraded=false");

    // Records appended after that manifest (the first insert rewrote it; put the empty one
    // back) are found by reading the whole bucket, up to the mark of the sync that covered them.
    fill(*index, clustered(5, kAnnDims, 1, 3));
    ASSERT_TRUE(index->sync_node_log());
    write_manifest_file(db.indexes, [] {
        HnswManifest m;
        m.bucket_ids = {9001};
        return m;
    }());
    db.restart();
    auto third = fresh();
    PersistenceOutcome whole = third->open_persistence(db.pages, db.indexes);
    EXPECT_TRUE(whole.restored);
    EXPECT_TRUE(whole.degraded);
    EXPECT_EQ(whole.node_count, 5u);
}

// A delete writes nothing to the log, and log pages written after the last manifest can be lost:
// only the record store knows which replayed vectors are still wanted.
TEST(AnnIndex, DeletedVectorsStayDeletedAfterRestart) {
    DbFolder db;
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    fill(*index, clustered(50, kAnnDims, 2, 9));
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    for (uint64_t id = 1; id <= 10; ++id) index->hnsw()->delete_node(id);
    db.restart();
    auto after = fresh();
    PersistenceOutcome out = after->open_persistence(
        db.pages, db.indexes, [](uint64_t id) { return id > 10 ? std::optional(header_for(id)) : std::nullopt; });
    EXPECT_TRUE(out.restored);
    EXPECT_EQ(out.node_count, 40u);
    for (uint64_t id = 1; id <= 10; ++id) EXPECT_FALSE(after->hnsw()->contains(id)) << id;
    for (const AnnHit& hit : after->hnsw()->search(clustered(1, kAnnDims, 2, 9)[0], 50)) EXPECT_GT(hit.id, 10u);
}

// A sync is what a reply that acknowledges a vector waits for: after a kill (cached pages lost)
// every vector inserted before it is restored, and a withdrawn one stays out although its record
// is live. Appends after the sync may be lost, never the synced ones.
TEST(AnnIndex, SyncedVectorsAndWithdrawalsSurviveAKill) {
    DbFolder db;
    auto data = clustered(120, kAnnDims, 4, 17);
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    fill(*index, std::vector(data.begin(), data.begin() + 100));
    for (uint64_t id = 1; id <= 5; ++id) index->hnsw()->withdraw(id);
    ASSERT_TRUE(index->sync_node_log());
    fill(*index, std::vector(data.begin() + 100, data.end()), 101);
    db.kill();
    auto after = fresh();
    PersistenceOutcome out = after->open_persistence(db.pages, db.indexes, [](uint64_t id) {
        return std::optional(header_for(id));  // every record stays live
    });
    ASSERT_TRUE(out.restored) << out.reason;
    EXPECT_FALSE(out.degraded) << out.reason;
    EXPECT_EQ(out.node_count, 95u);
    for (uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(after->hnsw()->contains(id), id > 5) << id;
    for (uint64_t id = 6; id <= 100; ++id) EXPECT_EQ(after->hnsw()->search(data[id - 1], 1).at(0).id, id);

    // A rewrite of the log keeps the withdrawal too.
    ASSERT_TRUE(after->sync_node_log());
    after->hnsw()->insert(3, header_for(3), data[2]);  // back in the search
    after->hnsw()->withdraw(6);
    ASSERT_TRUE(after->compact_node_log(NodeLogBound{0, 0}).value());
    db.kill();
    auto third = fresh();
    out = third->open_persistence(db.pages, db.indexes, [](uint64_t id) { return std::optional(header_for(id)); });
    ASSERT_TRUE(out.restored) << out.reason;
    EXPECT_TRUE(third->hnsw()->contains(3));
    EXPECT_FALSE(third->hnsw()->contains(6));
    EXPECT_EQ(out.node_count, 95u);
}

// A copy from before its vector blob's last rewrite (the record's valid_at moved) is left out:
// the body the caller indexes again is the vector now. Other kinds keep their embedding.
TEST(AnnIndex, ACopyOlderThanItsBlobsRewriteIsLeftOut) {
    DbFolder db;
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    for (uint64_t id = 1; id <= 10; ++id)
        index->hnsw()->insert(id, header_for(id, 10), clustered(10, kAnnDims, 2, 3)[id - 1]);
    ASSERT_TRUE(index->sync_node_log());
    db.restart();
    auto after = fresh();
    PersistenceOutcome out = after->open_persistence(db.pages, db.indexes, [](uint64_t id) {
        RecordHeader h = header_for(id, id <= 2 ? 99 : 10);
        if (id == 2) h.kind = RecordKind::Node;  // an embedding attached to a rewritten node
        return std::optional(h);
    });
    ASSERT_TRUE(out.restored) << out.reason;
    EXPECT_EQ(out.node_count, 9u);
    for (uint64_t id = 1; id <= 10; ++id) EXPECT_EQ(after->hnsw()->contains(id), id != 1) << id;
}

// Another --vector-dims or codec at restart: nodes the index cannot decode are kept out, so the
// first search cannot read past a short vector.
TEST(AnnIndex, ReplayKeepsOutNodesTheIndexCannotDecode) {
    struct Case {
        const char* name;
        uint16_t write_dims;
        HnswCodecKind write_codec;
        uint16_t read_dims;
        HnswCodecKind read_codec;
        uint64_t loaded;
    };
    const std::vector<Case> cases = {
        {"f32 of other dims", 8, HnswCodecKind::Int8, 12, HnswCodecKind::Int8, 0},
        {"rabitq without codec", 8, HnswCodecKind::RaBitQ, 8, HnswCodecKind::Int8, 0},
        {"rabitq too short", 8, HnswCodecKind::RaBitQ, 16, HnswCodecKind::RaBitQ, 0},
        {"f32 in a rabitq index", 8, HnswCodecKind::Int8, 8, HnswCodecKind::RaBitQ, 20},
    };
    for (const auto& c : cases) {
        DbFolder db;
        auto writer = build_ann_index(c.write_dims, std::nullopt, c.write_codec);
        ASSERT_TRUE(writer->attach_persistence(db.pages, db.indexes));
        fill(*writer, clustered(20, c.write_dims, 2, 4));
        ASSERT_TRUE(writer->hnsw()->flush_manifest());
        db.restart();
        auto reader = build_ann_index(c.read_dims, std::nullopt, c.read_codec);
        PersistenceOutcome out = reader->open_persistence(db.pages, db.indexes);
        EXPECT_EQ(out.node_count, c.loaded) << c.name;
        EXPECT_EQ(out.degraded, c.loaded == 0) << c.name;
        EXPECT_EQ(reader->hnsw()->len(), c.loaded) << c.name;
        auto hits = reader->hnsw()->search(std::vector<float>(c.read_dims, 0.5f), 5);
        EXPECT_EQ(hits.size(), std::min<uint64_t>(5, c.loaded)) << c.name;
    }
}

// The open leaves a large log for the background job and attaches a log at once: appends made
// meanwhile must not overwrite what the job will replay.
TEST(AnnIndex, AppendsAfterADeferredOpenKeepTheOldLog) {
    DbFolder db;
    auto data = clustered(40, kAnnDims, 3, 21);
    {
        auto index = fresh();
        ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
        fill(*index, std::vector(data.begin(), data.begin() + 30));
        ASSERT_TRUE(index->hnsw()->flush_manifest());
    }
    db.restart();
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes, AttachMode::AfterExisting));
    fill(*index, std::vector(data.begin() + 30, data.end()), 31);            // requests before the job runs
    PersistenceOutcome out = index->open_persistence(db.pages, db.indexes);  // the background job
    EXPECT_TRUE(out.restored) << out.reason;
    EXPECT_EQ(index->hnsw()->len(), 40u);
    for (uint64_t id = 1; id <= 40; ++id) EXPECT_TRUE(index->hnsw()->contains(id)) << id;

    // And the next restart finds all of them in the log.
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    db.restart();
    auto next = fresh();
    PersistenceOutcome again = next->open_persistence(db.pages, db.indexes);
    EXPECT_EQ(again.node_count, 40u) << again.reason;
}

// Bytes past the manifest's end (records a crash tore) or a log no replay can read must not lie
// in front of the records appended after an unclean start: a kill then would lose those too.
TEST(AnnIndex, AppendsAfterAnUncleanStartAreNotBehindUnreadableBytes) {
    auto data = clustered(30, kAnnDims, 3, 23);
    auto junk_at = [](DbFolder& db, uint64_t at) {
        std::fstream f(db.bucket_file(), std::ios::in | std::ios::out | std::ios::binary);
        const std::vector<char> junk(300, 0x5A);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    };
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a torn tail after the manifest's end" : "a log that does not replay");
        DbFolder db;
        {
            auto index = fresh();
            ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
            fill(*index, std::vector(data.begin(), data.begin() + 20));
            ASSERT_TRUE(index->sync_node_log());
        }
        db.restart();
        junk_at(db, readable ? decode_hnsw_manifest(*fs::read_file(db.indexes / "hnsw.manifest"))->last_wal_lsn : 0);
        db.restart();
        auto index = fresh();
        ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes, AttachMode::AfterExisting));
        if (!readable) {
            ASSERT_TRUE(index->drop_unreadable_log().value());
        }
        fill(*index, std::vector(data.begin() + 20, data.end()), 21);
        ASSERT_TRUE(index->sync_node_log());
        db.kill();
        auto after = fresh();
        PersistenceOutcome out = after->open_persistence(db.pages, db.indexes);
        ASSERT_TRUE(out.restored) << out.reason;
        EXPECT_EQ(out.node_count, readable ? 30u : 10u) << out.reason;
        for (uint64_t id = 21; id <= 30; ++id) EXPECT_EQ(after->hnsw()->search(data[id - 1], 1).at(0).id, id);
    }
}

constexpr NodeLogBound kAlways{0, 0};

// A rewritten log holds one record per node and restores the same graph; it is left alone
// below its bound, and while a deferred restore has still to read the log it replaces.
TEST(AnnIndex, NodeLogRewriteShrinksTheLogAndRestoresTheSameGraph) {
    DbFolder db;
    auto data = clustered(400, kAnnDims, 6, 31);
    auto queries = clustered(20, kAnnDims, 6, 32);
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    fill(*index, data);
    const uint64_t grown = index->node_log()->end();
    EXPECT_FALSE(index->node_log_over({grown, 1}));
    EXPECT_EQ(index->compact_node_log({grown, 1}), false);
    EXPECT_EQ(index->node_log()->end(), grown);

    ASSERT_EQ(index->compact_node_log(kAlways), true);
    const uint64_t rewritten = index->node_log()->end();
    EXPECT_LT(rewritten * 3, grown);
    EXPECT_EQ(db.pages->append_cursor(page::kHnswNodeLogBucket), rewritten);
    EXPECT_EQ(std::filesystem::file_size(db.bucket_file()), (rewritten + 65535) / 65536 * 65536);
    EXPECT_FALSE(std::filesystem::exists(db.bucket_file().string() + ".tmp"));
    // The manifest names the new end at once; appends go on after it.
    EXPECT_EQ(decode_hnsw_manifest(*fs::read_file(db.indexes / "hnsw.manifest"))->last_wal_lsn, rewritten);
    index->hnsw()->insert(1000, header_for(1000), data[7]);
    EXPECT_GT(index->node_log()->end(), rewritten);
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    EXPECT_EQ(index->hnsw()->len(), 401u);
    reopen_as_before(db, *index, queries);

    // A log attached after one that a deferred restore will read is never rewritten.
    db.restart();
    auto deferred = fresh();
    ASSERT_TRUE(deferred->attach_persistence(db.pages, db.indexes, AttachMode::AfterExisting));
    deferred->hnsw()->insert(2000, header_for(2000), data[8]);
    EXPECT_FALSE(deferred->node_log_over(kAlways));
    EXPECT_EQ(deferred->compact_node_log(kAlways), false);
}

// Inserts that run while the log is rewritten (those that land between the copy of the nodes and
// the swap of the files) are in the new log: a restart restores every node as the graph holds it.
TEST(AnnIndex, NodeLogRewriteKeepsInsertsMadeMeanwhile) {
    DbFolder db;
    auto data = clustered(600, kAnnDims, 6, 41);
    auto index = fresh();
    ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
    fill(*index, std::vector(data.begin(), data.begin() + 200));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (size_t i = 200; i < data.size(); ++i) index->hnsw()->insert(i + 1, header_for(i + 1), data[i]);
        done = true;
    });
    int rewrites = 0;
    while (!done || rewrites == 0) {
        auto r = index->compact_node_log(kAlways);
        ASSERT_TRUE(r) << r.error().display();
        rewrites += *r;
    }
    writer.join();
    ASSERT_TRUE(index->hnsw()->flush_manifest());
    EXPECT_EQ(index->hnsw()->len(), 600u);
    reopen_as_before(db, *index, clustered(20, kAnnDims, 6, 42));
}

}  // namespace
}  // namespace orvanel::hnsw

// The vector index at open: fast path from its node log, vector blobs the log lost inserted
// again, deferral or foreground refill, the node-log size limit, and the compaction task.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/file/ops/vector_ops.h"
#include "fixture.h"
#include "hnsw/node_record.h"
#include "hnsw/paged_node_log.h"
#include "index/index_file.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "rt/runtime.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

class VectorOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_db(dir.path(), no_env).value();
        for (int i = 0; i < 3; ++i) blobs.push_back(write_vector_blob(*db, static_cast<float>(i)));
        clean_close(*db);
    }
    fs::Path node_log() const {
        return dir.path() / kDb / "paged-records" / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
    }
    bool holds_all(const Database& db) const {
        for (Rid r : blobs)
            if (!db.ann->hnsw()->contains(r.raw())) return false;
        return true;
    }

    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
    std::vector<Rid> blobs;
};

TEST_F(VectorOpenTest, CleanCloseRestoresFromTheNodeLog) {
    auto db = open_db(dir.path(), no_env).value();
    EXPECT_TRUE(db->recovery.hnsw_fast);
    EXPECT_FALSE(db->deferred.hnsw_rebuild_pending);
    EXPECT_EQ(db->ann->hnsw()->len(), 3u);
    EXPECT_TRUE(holds_all(*db));
    EXPECT_EQ(db->recovery.hnsw_missing_inserted, 0u);
}

TEST_F(VectorOpenTest, VectorBlobsTheLogLostAreInsertedAgain) {
    Rid lost;
    {
        auto db = open_db(dir.path(), no_env).value();
        lost = write_vector_blob(*db, 9.0f, /*indexed=*/false);
        ASSERT_TRUE(db->records->checkpoint());
    }
    auto db = open_db(dir.path(), no_env).value();
    EXPECT_TRUE(db->recovery.hnsw_fast);
    EXPECT_EQ(db->recovery.hnsw_missing_inserted, 1u);
    EXPECT_TRUE(db->ann->hnsw()->contains(lost.raw()));
    EXPECT_TRUE(holds_all(*db));
}

// A time tombstone whose node-log append was lost (the record store has it, the graph not):
// the open gives the node the record's times, so later as-of searches no longer see it.
TEST_F(VectorOpenTest, TimesTheLogLostAreTakenFromTheRecord) {
    RecordHeader ended;
    {
        auto db = open_db(dir.path(), no_env).value();
        ended = db->records->record_index().find(blobs[1].raw())->header;
        ended.invalid_at = 5000;
        auto body = db->records->read(blobs[1]).value().value().body;
        ASSERT_TRUE(db->records->update(ended, body, "engine"));
        ASSERT_TRUE(db->records->checkpoint());
    }
    auto db = open_db(dir.path(), no_env).value();
    EXPECT_TRUE(db->recovery.hnsw_fast);
    EXPECT_EQ(db->ann->hnsw()->header_of(blobs[1].raw())->invalid_at, 5000);
    EXPECT_EQ(db->ann->hnsw()->header_of(blobs[0].raw())->invalid_at,
              db->records->record_index().find(blobs[0].raw())->header.invalid_at);
}

// Without a node log: deferred to the background by default, refilled during the open on
// request, left alone when the background rebuild is off.
TEST_F(VectorOpenTest, LostNodeLogIsDeferredOrRefilled) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        bool filled, pending;
    };
    const std::vector<Case> cases{
        {{}, false, true},
        {{{"ORVANEL_HNSW_REBUILD_ON_OPEN", "1"}}, true, false},
        {{{"ORVANEL_HNSW_BACKGROUND_REBUILD", "0"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vars.empty() ? "defaults" : c.vars[0].first);
        ASSERT_TRUE(fs::remove_file(node_log()));
        ASSERT_TRUE(fs::remove_file(dir.path() / kDb / "indexes" / "hnsw.manifest"));
        env::MapEnvironment env;
        for (const auto& [k, v] : c.vars) env.set(k, v);
        auto db = open_db(dir.path(), env).value();
        EXPECT_FALSE(db->recovery.hnsw_fast);
        EXPECT_EQ(db->recovery.hnsw_foreground, c.filled);
        EXPECT_EQ(holds_all(*db), c.filled);
        EXPECT_EQ(db->deferred.hnsw_rebuild_pending, c.pending);
        // Put the log back for the next case.
        for (Rid r : blobs) {
            auto rec = db->records->read(r).value().value();
            db->ann->index_vector_blob(r.raw(), rec.header, rec.body);
        }
        clean_close(*db);
    }
}

// Vectors that no record body holds (attached embeddings, bulk items whose body is not the
// vector) live in the node log alone: a lost or damaged manifest has the open read the log up to
// its last whole record instead of giving them up, after a clean stop and after a kill alike.
TEST(VectorManifestLoss, VectorsOnlyTheNodeLogHoldsSurvive) {
    struct Damage {
        const char* name;
        std::function<void(const fs::Path&)> apply;
    };
    const std::vector<Damage> damages{
        {"removed", [](const fs::Path& m) { ASSERT_TRUE(fs::remove_file(m)); }},
        {"cut short", [](const fs::Path& m) { std::filesystem::resize_file(m, 10); }},
        {"a byte flipped",
         [](const fs::Path& m) {
             std::fstream f(m, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(24);  // the node count
             f.put('\x5a');
         }},
    };
    for (bool clean : {true, false}) {
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(clean ? "clean stop, " : "kill, ") + damage.name);
            DatabaseOpenOptions options = TestDatabase::options_named(kDb);
            options.vector_dims = 8;
            TestDatabase t{options};
            std::vector<std::pair<Rid, std::vector<float>>> held;  // what the node log alone holds
            auto vector_of = [](size_t i) {
                std::vector<float> v(8);
                for (size_t j = 0; j < v.size(); ++j) v[j] = std::sin(static_cast<float>(i * 8 + j));
                return v;
            };
            std::vector<EmbeddingInput> attach;
            std::vector<VectorBlobInput> blobs;
            for (size_t i = 0; i < 10; ++i) {
                attach.push_back({testing::put(*t, RecordKind::Node), vector_of(i)});
                blobs.push_back({header_of(RecordKind::VectorBlob), bytes_of("not the vector"), vector_of(10 + i)});
            }
            auto attached = bulk_attach_embeddings(*t, attach);
            ASSERT_TRUE(attached && attached->missing.empty());
            auto created = bulk_create_vector_blobs(*t, blobs, MonoClock::now());
            ASSERT_TRUE(created && created->failures.empty());
            for (const auto& a : attach) held.emplace_back(a.target, a.vector);
            for (size_t i = 0; i < blobs.size(); ++i) held.emplace_back(created->rids[i], blobs[i].vector);

            if (clean) {
                ASSERT_TRUE(close_database(*t));
            }
            t.close();
            damage.apply(t.data_dir() / kDb / "indexes" / "hnsw.manifest");
            t.reopen();
            size_t found = 0;
            for (const auto& [rid, vector] : held) {
                auto hits = ann_search(*t, vector, 1, kLatestAsOf);
                found += !hits.empty() && hits[0].id == rid.raw();
            }
            EXPECT_EQ(found, held.size());
        }
    }
}

TEST_F(VectorOpenTest, NodeLogAboveTheByteLimitIsNotReadDuringTheOpen) {
    const uint64_t len = std::filesystem::file_size(node_log());
    // The bucket file is whole pages; the limit applies to the log's length as the page layer
    // reports it.
    uint64_t log_len;
    {
        auto db = open_db(dir.path(), no_env).value();
        log_len = db->records->page_manager()->bucket_len(page::kHnswNodeLogBucket);
        ASSERT_GT(log_len, 0u);
        ASSERT_LE(log_len, len);
    }
    for (auto [limit, fast] : {std::pair{log_len, true}, std::pair{log_len - 1, false}}) {
        SCOPED_TRACE(limit);
        env::MapEnvironment env{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", std::to_string(limit)}};
        auto db = open_db(dir.path(), env).value();
        EXPECT_EQ(db->recovery.hnsw_fast, fast);
        EXPECT_EQ(db->deferred.hnsw_rebuild_pending, !fast);
        EXPECT_EQ(db->ann->hnsw()->len(), fast ? 3u : 0u);
    }
}

std::vector<std::vector<AnnHit>> search_all(const Database& db, const std::vector<std::vector<float>>& queries) {
    std::vector<std::vector<AnnHit>> out;
    for (const auto& q : queries) out.push_back(ann_search(db, q, 10, kLatestAsOf));
    return out;
}

// A load leaves a node log many times the index (every insert logs the neighbours it
// relinks); the close brings it to about one record per node, so the next open restores the
// graph before it returns and the first searches answer as they did before the stop.
TEST(VectorNodeLog, CleanCloseLeavesOneRecordPerNodeAndTheSameAnswers) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
    const auto vectors = random_vectors(600, 3);
    const auto queries = random_vectors(20, 4);
    const fs::Path bucket =
        dir.path() / kDb / "paged-records" / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
    std::vector<std::vector<AnnHit>> before;
    {
        auto db = open_db(dir.path(), no_env).value();
        for (const auto& v : vectors) {
            std::vector<uint8_t> body(v.size() * 4);
            std::memcpy(body.data(), v.data(), body.size());
            ASSERT_TRUE(create_record(*db, header_of(RecordKind::VectorBlob), body));
        }
        // Past the close's floor, and several records per node.
        ASSERT_GT(db->ann->node_log()->end(), hnsw::kNodeLogBoundClose.floor_bytes);
        ASSERT_TRUE(db->ann->node_log_over(hnsw::kNodeLogBoundClose));
        before = search_all(*db, queries);
        ASSERT_TRUE(close_database(*db));
        EXPECT_FALSE(db->ann->node_log_over(hnsw::kNodeLogBoundClose));
    }
    // A record per node is at most its header, 64 floats and full lists at two levels.
    const uint64_t per_node = hnsw::kNodeRecordFixed + 64 * 4 + 1 + (4 + 8 * 32) + (4 + 8 * 16) + 4;
    EXPECT_LE(std::filesystem::file_size(bucket), (vectors.size() * per_node + 65535) / 65536 * 65536);

    auto db = open_db(dir.path(), no_env).value();
    EXPECT_TRUE(db->recovery.hnsw_fast);
    EXPECT_FALSE(db->deferred.hnsw_rebuild_pending);
    EXPECT_EQ(db->ann->hnsw()->len(), vectors.size());
    EXPECT_EQ(search_all(*db, queries), before);
}

// Vector blobs whose node-log appends a kill lost, more than the log's floor worth of them:
// the open inserts them one by one, each appending its relinked neighbours, and rewrites the
// log whenever it passes its bound instead of leaving the whole run in it for the next crash.
TEST(VectorNodeLog, TheOpensInsertsOfWhatTheLogLacksKeepItBounded) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
    const auto vectors = random_vectors(2200, 5);
    const fs::Path bucket =
        dir.path() / kDb / "paged-records" / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
    std::vector<Rid> rids;
    {
        auto db = open_db(dir.path(), no_env).value();
        (void)write_vector_blob(*db, 0.5f);  // the log and its manifest exist
        for (const auto& v : vectors) {
            std::vector<uint8_t> body(v.size() * 4);
            std::memcpy(body.data(), v.data(), body.size());
            auto rid = db->records->create(header_of(RecordKind::VectorBlob), wire::store_body_without_properties(body),
                                           "engine");
            ASSERT_TRUE(rid);
            rids.push_back(*rid);
            db->counts->increment(to_byte(RecordKind::VectorBlob));
        }
        ASSERT_TRUE(db->records->checkpoint());
    }
    auto db = open_db(dir.path(), no_env).value();
    EXPECT_TRUE(db->recovery.hnsw_fast);
    EXPECT_EQ(db->recovery.hnsw_missing_inserted, vectors.size());
    // Inserted one by one they appended well past the floor (about 9.7 KB each).
    ASSERT_GT(vectors.size() * 9000, hnsw::kNodeLogBoundLive.floor_bytes);
    EXPECT_FALSE(db->ann->node_log_over(hnsw::kNodeLogBoundLive));
    EXPECT_LE(std::filesystem::file_size(bucket), hnsw::kNodeLogBoundLive.floor_bytes + 2 * page::kPageSize);
    for (size_t i = 0; i < vectors.size(); i += 50) {
        const auto hit = ann_search(*db, vectors[i], 1, kLatestAsOf);
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(hit[0].id, rids[i].raw()) << i;
    }
}

TEST(VectorCompaction, StartsOnlyOnTheGivenRuntimeWithAnInterval) {
    orvanel::testing::TempDir dir;
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1}).value();
    env::MapEnvironment none;
    env::MapEnvironment off{{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0"}};
    auto open = [&](std::string name, OpenContext context) {
        return open_database({.data_dir = dir.path(),
                              .name = std::move(name),
                              .page_cache_bytes = 0,
                              .read_view_delta_capacity = 10,
                              .context = context})
            .value();
    };
    EXPECT_FALSE(open("a", {.env = &none})->ann->compaction_running());
    EXPECT_FALSE(open("b", {.env = &off, .runtime = &runtime})->ann->compaction_running());
    EXPECT_TRUE(open("c", {.env = &none, .runtime = &runtime})->ann->compaction_running());
}

}  // namespace
}  // namespace orvanel::engine

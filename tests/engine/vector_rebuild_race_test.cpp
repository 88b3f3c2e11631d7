// The vector index beside concurrent writes: vectors written, deleted or re-timed while the
// deferred recovery runs keep what the writes did, and an embedding attached as its record is
// deleted does not bring the record back. Every live vector is found by a search for its own values,
// and no deleted one is returned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/file/jobs/hnsw_rebuild.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/vector_ops.h"
#include "engine/file/ops/write_steps.h"
#include "fixture.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

constexpr size_t kDims = 64;
constexpr uint64_t kSearchK = 10;

struct Blob {
    Rid rid;
    std::vector<float> values;
};

class VectorRebuildRaceTest : public ::testing::Test {
protected:
    std::shared_ptr<Database> open(const env::Environment& env) { return open_db_ok(dir.path(), env); }

    // A random direction (the index measures cosine distance).
    std::vector<float> direction() {
        std::lock_guard lock(rng_mu_);
        std::normal_distribution<float> axis;
        std::vector<float> v;
        for (size_t i = 0; i < kDims; ++i) v.push_back(axis(rng_));
        return v;
    }

    // The record body of a vector: its f32 values.
    static Bytes body_of(const std::vector<float>& values) {
        Bytes body(values.size() * 4);
        std::memcpy(body.data(), values.data(), body.size());
        return body;
    }

    // One VectorBlob written as a single create.
    Blob write_blob(Database& db) {
        Blob b{Rid(), direction()};
        auto rid = create_record(db, header_of(RecordKind::VectorBlob), body_of(b.values));
        EXPECT_TRUE(rid) << rid.error().text();
        b.rid = rid.value_or(Rid());
        return b;
    }

    // Blobs written in one bulk create and indexed, the database closed cleanly.
    std::vector<Blob> written_and_closed(size_t n) {
        std::vector<Blob> out(n);
        std::vector<VectorBlobInput> items;
        for (Blob& b : out) {
            b.values = direction();
            items.push_back({header_of(RecordKind::VectorBlob), body_of(b.values), b.values});
        }
        auto db = open(no_env);
        auto made = bulk_create_vector_blobs(*db, std::move(items), MonoClock::now());
        EXPECT_TRUE(made && made->rids.size() == n);
        for (size_t i = 0; made && i < made->rids.size(); ++i) out[i].rid = made->rids[i];
        clean_close(*db);
        return out;
    }

    // Every live blob is among the hits for its own values; no deleted id is among any hits.
    static void expect_index_matches(const Database& db, const std::vector<Blob>& live,
                                     const std::vector<Blob>& deleted) {
        absl::flat_hash_set<uint64_t> gone;
        for (const Blob& b : deleted) gone.insert(b.rid.raw());
        size_t missing = 0;
        auto check = [&](const Blob& b, bool expect_self) {
            bool self = false;
            for (const AnnHit& h : ann_search(db, b.values, kSearchK, kLatestAsOf)) {
                EXPECT_FALSE(gone.contains(h.id)) << "deleted vector returned: " << Rid(h.id).to_string();
                self |= h.id == b.rid.raw();
            }
            if (expect_self && !self) ++missing;
        };
        for (const Blob& b : live) check(b, true);
        for (const Blob& b : deleted) check(b, false);
        EXPECT_EQ(missing, 0u) << "of " << live.size() << " live vectors";
    }

    void race(bool walk);

    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
    // Any node log is too large to replay during the open: the recovery runs as the job.
    env::MapEnvironment deferred{{"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "1"},
                                 {"ORVANEL_HNSW_REBUILD_YIELD_EVERY", "8"},
                                 {"ORVANEL_HNSW_REBUILD_YIELD_MS", "0"}};
    std::mutex rng_mu_;
    std::mt19937 rng_{20261212};
};

// Writes made after the open and before the job replays the node log: the replay must neither
// put older copies over the nodes they wrote nor leave those nodes unreachable.
TEST_F(VectorRebuildRaceTest, WritesBeforeTheReplayKeepTheirPlace) {
    std::vector<Blob> before = written_and_closed(200);
    auto db = open(deferred);
    ASSERT_TRUE(db->deferred.hnsw_rebuild_pending);
    ASSERT_EQ(db->ann->hnsw()->len(), 0u);

    std::vector<Blob> live, deleted;
    for (int i = 0; i < 60; ++i) live.push_back(write_blob(*db));
    for (size_t i = 0; i < before.size(); ++i) {
        (i % 10 == 0 ? deleted : live).push_back(before[i]);
    }
    for (size_t i = 0; i < 5; ++i) {
        deleted.push_back(live[i * 7]);
        live.erase(live.begin() + static_cast<ptrdiff_t>(i * 7));
    }
    for (const Blob& b : deleted) ASSERT_TRUE(delete_now(*db, b.rid));

    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(deferred));
    EXPECT_TRUE(out.recovered);
    expect_index_matches(*db, live, deleted);
    // The next open replays what the job and the writes left in the node log.
    clean_close(*db);
    db.reset();
    db = open(no_env);
    expect_index_matches(*db, live, deleted);
}

// The job racing threads that insert, delete and re-time vectors. Each write is acknowledged
// before the job's end is awaited.
void VectorRebuildRaceTest::race(bool walk) {
    std::vector<Blob> before = written_and_closed(200);
    if (walk) lose_node_log(dir.path());
    auto db = open(deferred);
    ASSERT_TRUE(db->deferred.hnsw_rebuild_pending);

    std::atomic<bool> done{false};
    std::thread job([&] {
        hnsw_rebuild_job(*db, EngineSettings::from_env(deferred));
        done = true;
    });
    std::vector<Blob> live, deleted, ended;
    std::mutex mu;
    auto writer = [&](size_t lane) {
        // Writes go on until the job has ended (a few more when it ended at once).
        for (size_t i = 0; !done || i < 20; ++i) {
            Blob mine = write_blob(*db);
            const Blob& old = before[(i * 2 + lane) % before.size()];
            if (i % 3 == 0) {
                ASSERT_TRUE(delete_now(*db, mine.rid));
            }
            if (i < before.size() / 2 && i % 4 == 1) {
                ASSERT_TRUE(delete_now(*db, old.rid));
            } else if (i < before.size() / 2 && i % 4 == 3) {
                // Ended in the past: no search at the latest time may see it.
                ASSERT_TRUE(tombstone_at(*db, old.rid, 1));
            }
            std::lock_guard lock(mu);
            (i % 3 == 0 ? deleted : live).push_back(std::move(mine));
            if (i < before.size() / 2 && i % 4 == 1) deleted.push_back(old);
            if (i < before.size() / 2 && i % 4 == 3) ended.push_back(old);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    // Searches meanwhile never return a vector whose delete was acknowledged before they began.
    while (!done) {
        std::vector<Blob> gone;
        {
            std::lock_guard lock(mu);
            gone.assign(deleted.end() - static_cast<ptrdiff_t>(std::min<size_t>(deleted.size(), 16)), deleted.end());
        }
        expect_index_matches(*db, {}, gone);
        std::this_thread::yield();
    }
    a.join();
    b.join();
    job.join();
    absl::flat_hash_set<uint64_t> touched;
    for (const auto* list : {&deleted, &ended})
        for (const Blob& x : *list) touched.insert(x.rid.raw());
    for (const Blob& x : before)
        if (!touched.contains(x.rid.raw())) live.push_back(x);
    deleted.insert(deleted.end(), ended.begin(), ended.end());
    expect_index_matches(*db, live, deleted);
}

// Embeddings attached over and over while their records are deleted: once a delete is
// acknowledged, no search returns the record, whichever attach straddled it.
TEST_F(VectorRebuildRaceTest, AttachRacingADeleteNeverRevivesTheRecord) {
    auto db = open(no_env);
    std::vector<Blob> nodes(100);
    for (Blob& b : nodes) {
        b.values = direction();
        auto rid = create_record(*db, header_of(RecordKind::Node), Bytes{1});
        ASSERT_TRUE(rid) << rid.error().text();
        b.rid = *rid;
    }
    std::atomic<size_t> attaching{0}, deleted{0};
    std::thread deleter([&] {
        for (size_t i = 0; i < nodes.size(); ++i) {
            while (attaching.load() <= i) std::this_thread::yield();
            EXPECT_TRUE(delete_now(*db, nodes[i].rid));
            deleted.store(i + 1);
        }
    });
    for (size_t i = 0; i < nodes.size(); ++i) {
        attaching.store(i + 1);
        while (deleted.load() <= i)
            ASSERT_TRUE(bulk_attach_embeddings(*db, std::vector{EmbeddingInput{nodes[i].rid, nodes[i].values}}));
    }
    deleter.join();
    expect_index_matches(*db, {}, nodes);
}

TEST_F(VectorRebuildRaceTest, ConcurrentWritesKeptOverANodeLogReplay) {
    race(false);
}

TEST_F(VectorRebuildRaceTest, ConcurrentWritesKeptOverARefillFromTheRecords) {
    race(true);
}

}  // namespace
}  // namespace orvanel::engine

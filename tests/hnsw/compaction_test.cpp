// Compaction: the pass with its marker, the windows a pass must close (inserts and deletes made
// while it runs), and the periodic task on an explicit runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/engine_env.h"
#include "hnsw/ann_index.h"
#include "persistence_fixture.h"
#include "support/eventually.h"

namespace orvanel::hnsw {
namespace {

using namespace std::chrono_literals;
using orvanel::testing::eventually;
using testing::clustered;
using testing::header_for;

constexpr uint16_t kCompactionDims = 8;

struct Fixture {
    orvanel::testing::TempDir dir;
    std::shared_ptr<AnnIndex> index;
    explicit Fixture(HnswCodecKind codec = HnswCodecKind::Int8)
        : index(build_ann_index(kCompactionDims, dir / "indexes", codec)) {}
    std::filesystem::path marker() const { return dir / "indexes" / "COMPACTION_IN_PROGRESS"; }
    void fill(size_t n, uint32_t seed = 1) {
        auto data = clustered(n, kCompactionDims, 4, seed);
        for (size_t i = 0; i < n; ++i) index->hnsw()->insert(i + 1, header_for(i + 1), data[i]);
    }
};

TEST(Compaction, WithoutTombstonesTheGraphIsUnchanged) {
    Fixture f;
    f.fill(100);
    // A marker left by an interrupted pass is rewritten and removed.
    std::filesystem::create_directories(f.dir / "indexes");
    std::ofstream(f.marker()) << "stale";
    EXPECT_TRUE(f.index->compactor()->marker_exists());
    auto nodes = testing::by_id(f.index->hnsw()->snapshot_nodes());
    auto entry = f.index->hnsw()->entry_point();
    f.index->compactor()->compact_once();
    EXPECT_EQ(testing::by_id(f.index->hnsw()->snapshot_nodes()), nodes);
    EXPECT_EQ(f.index->hnsw()->entry_point(), entry);
    EXPECT_FALSE(std::filesystem::exists(f.marker()));
}

TEST(Compaction, RemovesTombstonedNodesAndKeepsSearchWorking) {
    Fixture f;
    f.fill(200);
    for (uint64_t id = 1; id <= 200; id += 2) f.index->hnsw()->delete_node(id);
    f.index->compactor()->compact_once();
    EXPECT_EQ(f.index->hnsw()->len(), 100u);
    for (uint64_t id = 1; id <= 200; ++id) EXPECT_EQ(f.index->hnsw()->contains(id), id % 2 == 0) << id;
    auto hits = f.index->hnsw()->search(clustered(1, kCompactionDims, 4, 1)[0], 20);
    EXPECT_EQ(hits.size(), 20u);
    EXPECT_FALSE(std::filesystem::exists(f.marker()));

    // Every node tombstoned: the graph empties and loses its entry point.
    for (uint64_t id = 2; id <= 200; id += 2) f.index->hnsw()->delete_node(id);
    f.index->compactor()->compact_once();
    EXPECT_EQ(f.index->hnsw()->len(), 0u);
    EXPECT_FALSE(f.index->hnsw()->entry_point());
}

TEST(Compaction, RaBitQIndexKeepsRebuiltAndNewVectorsAsF32) {
    Fixture f(HnswCodecKind::RaBitQ);
    f.fill(30);
    f.index->hnsw()->delete_node(1);
    f.index->compactor()->compact_once();
    for (const HnswNode& n : f.index->hnsw()->snapshot_nodes()) {
        EXPECT_EQ(n.vector.encoding, VectorEncoding::F32);
        EXPECT_EQ(n.vector.values.size(), kCompactionDims);
    }
    // Later inserts go back to the index's own codec.
    f.index->hnsw()->insert(99, header_for(99), std::vector<float>(kCompactionDims, 0.3f));
    for (const HnswNode& n : f.index->hnsw()->snapshot_nodes()) {
        if (n.id == 99) {
            EXPECT_EQ(n.vector.encoding, VectorEncoding::RaBitQ);
        }
    }
}

// Inserts, deletes and searches while passes run: every vector inserted during a pass is in the
// result, no vector deleted during a pass comes back, and searches never fail.
TEST(Compaction, ConcurrentInsertsDeletesAndSearchesSurvivePasses) {
    Fixture f;
    f.fill(400);
    auto extra = clustered(400, kCompactionDims, 4, 2);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> searches{0};
    std::thread writer([&] {
        for (uint64_t i = 0; i < 400; ++i) {
            f.index->hnsw()->insert(1000 + i, header_for(1000 + i), extra[i]);
            f.index->hnsw()->delete_node(1 + i);                     // deletes of old nodes
            if (i % 3 == 0) f.index->hnsw()->delete_node(1000 + i);  // and of fresh ones
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            auto hits = f.index->hnsw()->search(extra[searches % 400], 5);
            EXPECT_LE(hits.size(), 5u);
            ++searches;
        }
    });
    while (!done) f.index->compactor()->compact_once();
    writer.join();
    reader.join();
    f.index->compactor()->compact_once();
    for (uint64_t i = 0; i < 400; ++i) {
        EXPECT_FALSE(f.index->hnsw()->is_live(1 + i)) << "deleted " << 1 + i;
        EXPECT_EQ(f.index->hnsw()->is_live(1000 + i), i % 3 != 0) << "inserted " << 1000 + i;
    }
    EXPECT_EQ(f.index->hnsw()->len(), 266u);
    EXPECT_GT(searches.load(), 0u);
}

// The windows of one pass, made deterministic: a delete of a node not yet copied into the
// mirror, and an insert after the copy but before the replacement.
TEST(Compaction, MirrorWindowsAreClosed) {
    Fixture f;
    f.fill(50);
    Hnsw& live = *f.index->hnsw();
    live.delete_node(50);  // so that the pass rebuilds
    HnswParams p;
    p.dims = kCompactionDims;
    auto mirror = std::make_shared<Hnsw>(p);
    live.set_mirror(mirror);
    live.delete_node(7);  // the mirror does not hold 7 yet
    for (LiveNode& n : live.live_nodes()) {
        if (n.id == 8) continue;
        mirror->insert(n.id, n.header, n.values);
    }
    // 7 was not among the live nodes any more; 8 is deleted before its copy reached the mirror.
    live.delete_node(8);
    live.insert(500, header_for(500), std::vector<float>(kCompactionDims, 0.1f));
    live.adopt_mirror();
    EXPECT_FALSE(live.contains(7));
    EXPECT_FALSE(live.is_live(8));
    EXPECT_TRUE(live.is_live(500));
    live.insert(501, header_for(501), std::vector<float>(kCompactionDims, 0.2f));  // after the replacement
    EXPECT_TRUE(live.is_live(501));
}

TEST(Compaction, TaskRunsOnTheGivenRuntimeAndStopsWithTheIndex) {
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1});
    ASSERT_TRUE(runtime);
    Fixture f;
    f.fill(50);
    f.index->hnsw()->delete_node(1);
    std::weak_ptr<Hnsw> graph = f.index->hnsw();
    EXPECT_FALSE(f.index->start_compaction(*runtime, std::optional<rt::Duration>{}));
    EXPECT_FALSE(
        f.index->start_compaction(*runtime, env::MapEnvironment{{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0"}}));
    ASSERT_TRUE(f.index->start_compaction(*runtime, std::optional<rt::Duration>(20ms)));
    EXPECT_FALSE(f.index->start_compaction(*runtime, std::optional<rt::Duration>(20ms)));
    EXPECT_TRUE(f.index->compaction_running());
    EXPECT_TRUE(eventually([&] { return f.index->hnsw()->len() == 49u; }));
    f.index.reset();
    // The task held the compactor and through it the graph; both go once the task stops.
    EXPECT_TRUE(eventually([&] { return graph.expired(); }));
    runtime->shutdown();
}

TEST(Compaction, DefaultIntervalWaitsBeforeTheFirstPass) {
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1});
    ASSERT_TRUE(runtime);
    Fixture f;
    f.fill(20);
    f.index->hnsw()->delete_node(1);
    const auto started = rt::Clock::now();
    ASSERT_TRUE(f.index->start_compaction(*runtime, env::MapEnvironment{}));
    // The first pass is due one default interval (300 s) from the start, not at it.
    const auto due = f.index->next_compaction_due();
    ASSERT_TRUE(due);
    EXPECT_GE(*due - started, std::chrono::seconds(300));
    EXPECT_EQ(f.index->hnsw()->len(), 20u);  // no pass at start
    runtime->shutdown();
    Fixture late;
    EXPECT_FALSE(late.index->start_compaction(*runtime, std::optional<rt::Duration>(20ms)));
}

}  // namespace
}  // namespace orvanel::hnsw

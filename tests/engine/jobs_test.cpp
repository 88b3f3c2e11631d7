// The background jobs' bodies, run directly: the structural repair and the deferred vector
// rebuild leave the answers of a fresh open, the repair's recount keeps writes made while it
// runs, and the maintenance tick prunes, folds and writes dirty pages back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/close.h"
#include "engine/file/jobs/background.h"
#include "engine/file/jobs/header_chunks.h"
#include "engine/file/jobs/hnsw_rebuild.h"
#include "engine/file/jobs/maintenance.h"
#include "engine/file/jobs/structural_repair.h"
#include "engine/file/ops/write_steps.h"
#include "fixture.h"
#include "index/index_file.h"
#include "index/property_files.h"
#include "store/high_water.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

const std::vector<std::string> kIndexFiles{"rid_uuid.manifest", "edge_adj.manifest", "count_store.snapshot",
                                           "property_idx.manifest", "property_idx.snapshot"};

std::string read_whole_file(const fs::Path& path) {
    auto bytes = fs::read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

class JobsTest : public ::testing::Test {
protected:
    std::shared_ptr<Database> open(const env::Environment& env) { return open_db_ok(dir.path(), env); }
    fs::Path indexes() const { return dir.path() / kDb / "indexes"; }
    void remove_index_files() {
        for (const auto& f : kIndexFiles) ASSERT_TRUE(fs::remove_file(indexes() / f));
    }
    // A populated database closed cleanly, its index files removed, reopened with the repair
    // deferred.
    std::shared_ptr<Database> populated_with_repair_pending() {
        {
            auto db = open(no_env);
            populate(*db);
            clean_close(*db);
        }
        remove_index_files();
        return open(defer);
    }

    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
    // A store too large (for these limits) to rebuild during the open.
    env::MapEnvironment defer{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
};

TEST_F(JobsTest, StructuralRepairLeavesTheAnswersOfAFreshOpenAndItsMarkers) {
    std::vector<std::string> uuids;
    Picture before;
    {
        auto db = open(no_env);
        uuids = populate(*db).uuids;
        before = picture(*db, uuids);
        clean_close(*db);
    }
    remove_index_files();
    auto db = open(defer);
    // The node UUIDs and the edges are rebuilt during the open whatever the store's size.
    ASSERT_EQ(db->repair_flags, (StructuralRepairFlags{.property_idx = true}));
    Picture opened = picture(*db, uuids);
    EXPECT_NE(opened, before);
    opened.properties = before.properties;
    EXPECT_EQ(opened, before);
    EXPECT_EQ(db->counts->counts(), before.counts) << "recounted during the open";
    // A close while the repair is outstanding stamps none of the incomplete indexes.
    ASSERT_TRUE(close_database(*db));
    EXPECT_FALSE(fs::path_exists(indexes() / "property_idx.manifest"));

    log::ScopedCapture cap;
    const RepairOutcome out = structural_repair_pass(*db, db->repair_flags, EngineSettings::from_env(defer));
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(picture(*db, uuids), before);
    EXPECT_EQ(out.total, db->recovery.live_records);
    EXPECT_EQ(out.seen, out.total);
    ASSERT_EQ(cap.find("deferred structural index repair completed").size(), 1u);
    EXPECT_EQ(read_whole_file(indexes() / std::string(data_folder::kRepairDoneFile)),
              "wal_high_water=" + std::to_string(db->wal_high_water_at_open) + "\n");
    EXPECT_FALSE(fs::path_exists(indexes() / std::string(data_folder::kRepairProgressFile)));

    // Stamped: the next open takes every fast path with the same answers.
    db.reset();
    auto again = open(defer);
    EXPECT_TRUE(again->recovery.all_fast());
    EXPECT_EQ(picture(*again, uuids), before);
}

TEST_F(JobsTest, RepairMarkersHaveTheirExactBytes) {
    const fs::Path progress = dir.path() / "p";
    write_structural_repair_progress(progress, 25000, 60000);
    EXPECT_EQ(read_whole_file(progress), "{\"seen\":25000,\"total\":60000}\n");
    auto db = open(no_env);
    db->wal_high_water_at_open = 4096;
    write_structural_repair_done(*db);
    EXPECT_EQ(read_whole_file(indexes() / std::string(data_folder::kRepairDoneFile)), "wal_high_water=4096\n");
}

// The counters recounted during the open stay exact through creates and deletes made while the
// repair runs.
TEST_F(JobsTest, RepairRecountKeepsConcurrentCreatesAndDeletes) {
    constexpr int kNodes = 1500;
    {
        auto db = open(no_env);
        for (int i = 0; i < kNodes; ++i) write_node(*db, {{"n", int64_t{i}}, {"colour", std::string("red")}});
        clean_close(*db);
    }
    remove_index_files();
    auto db = open(defer);
    ASSERT_TRUE(db->repair_flags.any());
    ASSERT_EQ(db->counts->get(to_byte(RecordKind::Node)), uint64_t{kNodes});
    std::atomic<bool> done{false};
    std::thread repair([&] {
        structural_repair_pass(*db, db->repair_flags, EngineSettings::from_env(defer));
        done = true;
    });
    uint64_t created = 0, deleted = 0;
    std::vector<Rid> mine;
    // Writes go on until the repair has ended (a few more when it ended at once).
    while (!done || created < 6) {
        mine.push_back(write_node(*db, {{"late", int64_t{1}}}));
        ++created;
        if (mine.size() % 3 == 0) {
            ASSERT_TRUE(delete_now(*db, mine.back()));
            mine.pop_back();
            ++deleted;
        }
    }
    repair.join();
    ASSERT_GT(created, 0u);
    EXPECT_EQ(db->counts->get(to_byte(RecordKind::Node)), kNodes + created - deleted);
    uint64_t live_nodes = 0;
    for (const RecordHeader& h : db->records->iter_live()) live_nodes += h.kind == RecordKind::Node ? 1 : 0;
    EXPECT_EQ(live_nodes, kNodes + created - deleted);
}

TEST_F(JobsTest, RepairStopsOnceTheDatabaseIsDropped) {
    auto db = populated_with_repair_pending();
    db->drop_state.mark_dropped();
    const RepairOutcome out = structural_repair_pass(*db, db->repair_flags, EngineSettings::from_env(defer));
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(fs::path_exists(indexes() / std::string(data_folder::kRepairProgressFile)));
    EXPECT_FALSE(fs::path_exists(indexes() / "property_idx.manifest"));
}

// The chunked header copy hands out every live entry present at its start exactly once, also
// when the table grows (and so moves its entries) between two chunks; deleted entries and
// entries without a kind byte are never handed out.
TEST(HeaderChunksTest, EveryLiveEntryOnceWhileTheTableGrows) {
    store::RecordIndex index;
    auto entry = [](uint64_t id, RecordKind kind, uint8_t flags) {
        store::RecordIndexEntry e;
        e.header.rid = Rid(id);
        e.header.kind = kind;
        e.header.flags = flags;
        return e;
    };
    constexpr uint64_t kBefore = 3 * HeaderChunks::kEntries;
    for (uint64_t id = 1; id <= kBefore; ++id) {
        const bool deleted = id % 7 == 0;
        index.set(id, entry(id, id % 11 == 0 ? RecordKind{0} : RecordKind::Node, deleted ? kFlagDeleted : 0));
    }
    absl::flat_hash_map<uint64_t, int> handed;
    auto take = [&](HeaderChunks& chunks) {
        for (const RecordHeader& h : chunks.next()) ++handed[h.rid.raw()];
    };
    HeaderChunks chunks(index);
    take(chunks);
    const size_t capacity = index.read()->capacity();
    for (uint64_t id = kBefore + 1; id <= 8 * kBefore; ++id) index.set(id, entry(id, RecordKind::Edge, 0));
    ASSERT_NE(index.read()->capacity(), capacity);
    while (!chunks.done()) take(chunks);
    for (uint64_t id = 1; id <= kBefore; ++id) {
        const bool live = id % 7 != 0 && id % 11 != 0;
        EXPECT_EQ(handed.contains(id) ? handed[id] : 0, live ? 1 : 0) << id;
    }
    for (const auto& [id, times] : handed) EXPECT_EQ(times, 1) << id;
}

class VectorRebuildTest : public JobsTest {
protected:
    void write_blobs(int n) {
        auto db = open(no_env);
        for (int i = 0; i < n; ++i) blobs.push_back(write_vector_blob(*db, static_cast<float>(i)));
        clean_close(*db);
    }
    bool holds_all(const Database& db) const {
        for (Rid r : blobs)
            if (!db.ann->hnsw()->contains(r.raw())) return false;
        return true;
    }
    std::vector<Rid> blobs;
};

TEST_F(VectorRebuildTest, RefillsALostNodeLogFromTheVectorBlobs) {
    write_blobs(20);
    lose_node_log(dir.path());
    auto db = open(no_env);
    ASSERT_TRUE(db->deferred.hnsw_rebuild_pending);
    EXPECT_EQ(db->ann->hnsw()->len(), 0u);
    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(no_env));
    EXPECT_FALSE(out.recovered);
    EXPECT_EQ(out.seen, 20u);
    EXPECT_EQ(out.inserted, 20u);
    EXPECT_EQ(out.skipped, 0u);
    EXPECT_TRUE(holds_all(*db));
    // The rebuilt graph answers as a foreground refill does.
    env::MapEnvironment foreground{{"ORVANEL_HNSW_REBUILD_ON_OPEN", "1"}};
    const std::vector<float> query(64, 1.5f);
    const auto hits = db->ann->hnsw()->search(query, 5);
    ASSERT_TRUE(db->records->checkpoint());
    ASSERT_TRUE(db->ann->hnsw()->flush_manifest());
    db.reset();
    lose_node_log(dir.path());
    auto fresh = open(foreground);
    ASSERT_EQ(fresh->ann->hnsw()->len(), 20u);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits.front().id, fresh->ann->hnsw()->search(query, 5).front().id);
}

TEST_F(VectorRebuildTest, ALargeNodeLogIsRestoredWithoutAWalk) {
    write_blobs(5);
    env::MapEnvironment small{{"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "1"}};
    auto db = open(small);
    ASSERT_TRUE(db->deferred.hnsw_rebuild_pending);
    EXPECT_EQ(db->ann->hnsw()->len(), 0u);
    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(small));
    EXPECT_TRUE(out.recovered);
    EXPECT_EQ(out.seen, 0u);
    EXPECT_TRUE(holds_all(*db));
}

// A log left for the job that the job cannot read either: the refill appends every vector after
// it, and once the refill is done the log is the index's own and is rewritten small.
TEST_F(VectorRebuildTest, ARefillAfterAnUnreadableDeferredLogLeavesALogThatCompacts) {
    write_blobs(40);
    ASSERT_TRUE(fs::replace_file(dir.path() / kDb / "indexes" / "hnsw.manifest", std::vector<uint8_t>(9, 0x11)));
    {
        // Every byte of the log damaged too: no whole record is left to read.
        const auto path =
            dir.path() / kDb / "paged-records" / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
        const std::string junk(std::filesystem::file_size(path), '\x11');
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).write(junk.data(), std::ssize(junk));
    }
    env::MapEnvironment small{{"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "1"}};
    auto db = open(small);
    ASSERT_TRUE(db->deferred.hnsw_rebuild_pending);
    ASSERT_TRUE(db->ann->node_log()->holds_unreplayed());
    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(small));
    EXPECT_FALSE(out.recovered);
    EXPECT_EQ(out.inserted, 40u);
    EXPECT_TRUE(holds_all(*db));
    EXPECT_FALSE(db->ann->node_log()->holds_unreplayed());
    EXPECT_TRUE(db->ann->compact_node_log(hnsw::NodeLogBound{0, 0}).value());
}

TEST_F(VectorRebuildTest, TheWalkSkipsVectorsTheGraphHolds) {
    write_blobs(5);
    lose_node_log(dir.path());
    auto db = open(no_env);
    for (int i = 0; i < 2; ++i) {
        const auto read = db->records->read(blobs[i]).value().value();
        ASSERT_TRUE(db->ann->index_vector_blob(blobs[i].raw(), read.header, read.body));
    }
    // No usable manifest: the job walks the blobs.
    ASSERT_TRUE(fs::remove_file(indexes() / "hnsw.manifest"));
    env::MapEnvironment yields{{"ORVANEL_HNSW_REBUILD_YIELD_EVERY", "1"}, {"ORVANEL_HNSW_REBUILD_YIELD_MS", "0"}};
    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(yields));
    EXPECT_FALSE(out.recovered);
    EXPECT_EQ(out.seen, 5u);
    EXPECT_EQ(out.skipped, 2u);
    EXPECT_EQ(out.inserted, 3u);
    EXPECT_TRUE(holds_all(*db));
}

TEST_F(VectorRebuildTest, StopsOnceTheDatabaseIsDropped) {
    write_blobs(3);
    lose_node_log(dir.path());
    auto db = open(no_env);
    db->drop_state.mark_dropped();
    const HnswRebuildOutcome out = hnsw_rebuild_job(*db, EngineSettings::from_env(no_env));
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(db->ann->hnsw()->len(), 0u);
}

class MaintenanceTest : public JobsTest {};

// The prune's classes: gone or deleted ids are dead; an open invalid_at is kept however old;
// invalid_at at the cutoff is kept, one microsecond earlier it is cold.
TEST_F(MaintenanceTest, PruneDropsDeadAndColdIdsAndEmptiedKeys) {
    auto db = open(no_env);
    constexpr int64_t kCutoff = 1'000'000;
    auto node = [&](int64_t invalid_at) {
        RecordHeader h;
        h.kind = RecordKind::Node;
        h.valid_at = 1;
        h.invalid_at = invalid_at;
        store::CommitGate::Shared hold(db->records->gate());
        return db->records->create(hold, h, bytes_of("x"), "engine").value();
    };
    const Rid open_old = node(kOpenInvalidAt);
    const Rid at_cutoff = node(kCutoff);
    const Rid before_cutoff = node(kCutoff - 1);
    const Rid deleted = node(kOpenInvalidAt);
    ASSERT_TRUE(delete_now(*db, deleted));
    const uint64_t gone = Rid::make(1, 999'999).raw();
    const std::vector<std::pair<std::string, uint64_t>> entries{
        {"keep", open_old.raw()}, {"keep", at_cutoff.raw()}, {"keep", before_cutoff.raw()}, {"gone", deleted.raw()},
        {"gone", gone},
    };
    {
        std::unique_lock lock(db->property_index.lock);
        for (const auto& [name, rid] : entries) {
            std::vector<TypedProperty> props{{name, std::string("v")}};
            (void)index::index_record_properties(db->property_index.map, nullptr, 1, rid, props);
        }
    }
    EXPECT_EQ(prune_property_index(*db, kCutoff), 3u);
    std::shared_lock lock(db->property_index.lock);
    EXPECT_EQ(db->property_index.map.len(), 1u);  // the "gone" key emptied and went
    std::vector<uint64_t> kept;
    for (const auto& [key, set] : db->property_index.map.entries()) kept.assign(set.begin(), set.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<uint64_t>{open_old.raw(), at_cutoff.raw()}));
}

TEST_F(MaintenanceTest, TickFoldsAtTheThresholdAndWritesDirtyPagesBack) {
    auto db = open(no_env);
    write_uuid_node(*db, "a", "red");
    write_uuid_node(*db, "b", "red");
    write_edge(*db, "a", "b", "KNOWS", 5);
    const uint64_t delta = db->read_view->out_delta_entries() + db->read_view->in_delta_entries();
    ASSERT_GT(delta, 0u);
    const RamTierSettings off{.ram_tier_enabled = false};
    ASSERT_GT(db->records->page_manager()->dirty_pages(), 0u);

    log::ScopedCapture cap;
    TickOutcome below = index_maintenance_tick(*db, delta + 1, off, unix_micros_now());
    EXPECT_FALSE(below.folded);
    EXPECT_TRUE(below.checkpointed);
    EXPECT_EQ(db->records->page_manager()->dirty_pages(), 0u);
    EXPECT_TRUE(fs::path_exists(dir.path() / kDb / "wal" / "record_index.snapshot"));

    EXPECT_TRUE(index_maintenance_tick(*db, delta, off, unix_micros_now()).folded);
    EXPECT_EQ(db->read_view->out_delta_entries() + db->read_view->in_delta_entries(), 0u);
    ASSERT_EQ(cap.find("index maintenance: edge delta frozen into CSR").size(), 1u);
    // A threshold of 0 folds even an empty delta.
    EXPECT_TRUE(index_maintenance_tick(*db, 0, off, unix_micros_now()).folded);
}

// Records that give the index logs nothing to append (no id, no property, no edge) still move
// every log's durable point on with the record checkpoint: an unclean stop after the tick reads
// the log only from there, and finds the writes after it.
TEST_F(MaintenanceTest, TickMovesEveryIndexLogsDurablePointWithTheRecords) {
    uint64_t ticked = 0;
    std::vector<Rid> after;
    {
        auto db = open(no_env);
        std::vector<PendingWrite> batch(
            500, PendingWrite{.header = header_of(RecordKind::Node), .body = {}, .node_uuid = {}});
        ASSERT_TRUE(write_pending(*db, batch, 0));
        ASSERT_TRUE(
            index_maintenance_tick(*db, UINT64_MAX, {.ram_tier_enabled = false}, unix_micros_now()).checkpointed);
        ticked = store::wal_high_water(db->layout.wal).value();
        EXPECT_EQ(index::read_rid_uuid_manifest(indexes() / "rid_uuid.manifest").value().last_wal_lsn, ticked);
        EXPECT_EQ(index::read_edge_adj_manifest(indexes() / "edge_adj.manifest").value().last_wal_lsn, ticked);
        EXPECT_EQ(index::read_property_manifest(indexes() / "property_idx.manifest").value().last_wal_lsn, ticked);
        after.push_back(write_uuid_node(*db, "n-after", "red"));
        after.push_back(write_edge(*db, "n-after", "n-after", "KNOWS", 1));
    }  // dropped without a close
    log::ScopedCapture cap;
    auto db = open(no_env);
    EXPECT_TRUE(db->recovery.rid_uuid_ok && db->recovery.edge_adj_ok && db->recovery.property_idx_ok);
    EXPECT_EQ(db->recovery.rid_uuid_tail_records, 1u);
    EXPECT_EQ(db->recovery.edge_tail_records, 1u);
    EXPECT_EQ(resolved(*db, "n-after"), after[0].raw());
    EXPECT_EQ(out_neighbours(*db, after[0], {"KNOWS"}), std::vector<uint64_t>{after[0].raw()});
    const auto uuids = cap.find("rid_uuid: recovered from the log up to its manifest and the Node records after it");
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(uuids[0].field("last_wal_lsn"), std::to_string(ticked));
}

}  // namespace
}  // namespace orvanel::engine

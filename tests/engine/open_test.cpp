// The open sequence and its index recovery: fresh databases, clean reopens on every fast path,
// lost or damaged index files, the rebuild limits, the force switch and stale baselines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/recovery/recovery.h"
#include "engine/file/upkeep/index_logs.h"
#include "engine/live_count.h"
#include "fixture.h"
#include "index/index_file.h"
#include "index/log_manifest.h"
#include "index/property_files.h"
#include "page/bucket.h"
#include "page/buckets.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

bool logged(const log::ScopedCapture& cap, std::string_view message) {
    for (const auto& e : cap.events())
        if (e.message == message) return true;
    return false;
}

class OpenTest : public ::testing::Test {
protected:
    std::shared_ptr<Database> open(const env::Environment& env) { return open_db_ok(dir.path(), env); }
    std::shared_ptr<Database> open() { return open(no_env); }
    fs::Path indexes() const { return dir.path() / kDb / "indexes"; }
    fs::Path bucket(uint16_t b) const {
        return dir.path() / kDb / "paged-records" / page::bucket_file_name(b, page::kPageSize);
    }

    // A populated database closed cleanly: its node UUIDs and what it answered before the close.
    struct Populated {
        std::vector<std::string> uuids;
        Picture before;
    };
    Populated populate_closed() {
        auto db = open();
        Populated p{populate(*db).uuids, {}};
        p.before = picture(*db, p.uuids);
        clean_close(*db);
        return p;
    }

    orvanel::testing::TempDir dir;
    env::MapEnvironment no_env;
};

TEST_F(OpenTest, FreshDatabaseRebuildsEmptyIndexesThenReopensOnEveryFastPath) {
    {
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_FALSE(db->recovery.rid_uuid_ok || db->recovery.edge_adj_ok || db->recovery.count_store_ok ||
                     db->recovery.property_idx_ok);
        EXPECT_TRUE(db->recovery.rebuild_in_open);
        EXPECT_FALSE(db->repair_flags.any());
        for (auto f :
             {data_folder::kRidUuidManifestFile, data_folder::kEdgeAdjManifestFile, data_folder::kCountSnapshotFile,
              data_folder::kPropertyManifestFile, data_folder::kPropertySnapshotFile}) {
            EXPECT_TRUE(fs::path_exists(indexes() / std::string(f))) << f;
        }
        for (auto sub : {"paged-records", "wal", "episodes", "indexes"})
            EXPECT_TRUE(std::filesystem::is_directory(dir.path() / kDb / sub));
    }
    log::ScopedCapture cap;
    auto db = open();
    EXPECT_TRUE(db->recovery.all_fast());
    EXPECT_FALSE(db->recovery.rebuild_in_open);
    EXPECT_TRUE(logged(cap, "all secondary indexes recovered; skipping live-record boot rebuild scan"));
}

TEST_F(OpenTest, CleanCloseReopensOnEveryFastPathWithTheSameAnswers) {
    const auto [uuids, before] = populate_closed();
    // What was written is what the picture shows.
    EXPECT_EQ(before.uuid_count, 4u);
    EXPECT_EQ(before.edge_count, 3u);
    EXPECT_EQ(before.out_now.at("n-a").size(), 2u);
    EXPECT_TRUE(before.out_before.at("n-a").empty());
    EXPECT_EQ(before.counts, (index::KindCounts{0, 7, 3, 0, 0, 0}));

    log::ScopedCapture cap;
    auto db = open();
    EXPECT_TRUE(db->recovery.all_fast());
    EXPECT_FALSE(db->deferred.record_checkpoint_deferred);
    EXPECT_EQ(db->recovery.live_records, 10u);
    EXPECT_TRUE(logged(cap, "rid_uuid fast-path: recovered from manifest, skipping Node UUID rebuild"));
    EXPECT_TRUE(logged(cap, "edge_adj fast-path: recovered from manifest, skipping iter_live Edge rebuild"));
    EXPECT_TRUE(logged(cap, "count_store fast-path: recovered from snapshot, skipping rebuild inc pass"));
    EXPECT_TRUE(logged(cap, "property index fast-path: recovered from manifest, skipping iter_live rebuild"));
    // Recovered edges carry their records' times: none is visible before t = 500.
    EXPECT_EQ(picture(*db, uuids), before);

    // The logs go on after what they hold: a write now, a close, and the next open still agrees.
    write_uuid_node(*db, "n-e", "green");
    write_edge(*db, "n-e", "n-a", "KNOWS", 700);
    auto after = picture(*db, {"n-a", "n-b", "n-c", "n-d", "n-e"});
    clean_close(*db);
    db.reset();
    db = open();
    EXPECT_TRUE(db->recovery.all_fast());
    EXPECT_EQ(picture(*db, {"n-a", "n-b", "n-c", "n-d", "n-e"}), after);
}

// Each index file or log lost in turn: that index is rebuilt during the open, the answers are
// the same, and the self-heal makes the next open fast again.
TEST_F(OpenTest, LostIndexFilesAreRebuiltWithIdenticalAnswers) {
    struct Case {
        std::string name;
        fs::Path path;
        bool rid_uuid_ok, edge_adj_ok, count_store_ok, property_idx_ok;
    };
    const std::vector<Case> cases{
        {"rid_uuid manifest", indexes() / "rid_uuid.manifest", false, true, true, true},
        {"node-UUID log", bucket(page::kRidUuidLogBucket), false, true, true, true},
        {"edge_adj manifest", indexes() / "edge_adj.manifest", true, false, true, true},
        {"edge log", bucket(page::kEdgeAdjLogBucket), true, false, true, true},
        {"count snapshot", indexes() / "count_store.snapshot", true, true, false, true},
        {"property manifest", indexes() / "property_idx.manifest", true, true, true, false},
        // Without its snapshot the property index replays its whole log: still fast.
        {"property snapshot", indexes() / "property_idx.snapshot", true, true, true, true},
        {"property log", bucket(page::kPropertyLogBucket), true, true, true, false},
    };
    const auto [uuids, before] = populate_closed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::remove_file(c.path));
        {
            auto db = open();
            EXPECT_EQ(db->recovery.rid_uuid_ok, c.rid_uuid_ok);
            EXPECT_EQ(db->recovery.edge_adj_ok, c.edge_adj_ok);
            EXPECT_EQ(db->recovery.count_store_ok, c.count_store_ok);
            EXPECT_EQ(db->recovery.property_idx_ok, c.property_idx_ok);
            EXPECT_EQ(picture(*db, uuids), before);
        }
        auto db = open();
        EXPECT_TRUE(db->recovery.all_fast());
        EXPECT_EQ(picture(*db, uuids), before);
    }
}

TEST_F(OpenTest, DamagedManifestIsRebuilt) {
    const auto [uuids, before] = populate_closed();
    for (auto f : {"rid_uuid.manifest", "edge_adj.manifest", "count_store.snapshot", "property_idx.manifest"}) {
        auto bytes = fs::read_file(indexes() / f).value();
        bytes[14] ^= 0x40;
        ASSERT_TRUE(fs::write_file_atomic(indexes() / f, bytes, indexes() / "x.tmp"));
    }
    auto db = open();
    EXPECT_FALSE(db->recovery.rid_uuid_ok || db->recovery.edge_adj_ok || db->recovery.count_store_ok ||
                 db->recovery.property_idx_ok);
    EXPECT_EQ(picture(*db, uuids), before);
}

TEST(RebuildInOpen, LimitsAreInclusive) {
    EngineSettings s;
    s.structural_rebuild_max_records_on_open = 50'000;
    s.structural_rebuild_max_bytes_on_open = 536'870'912;
    EXPECT_TRUE(rebuild_in_open(s, 50'000, 536'870'912));
    EXPECT_FALSE(rebuild_in_open(s, 50'001, 0));
    EXPECT_FALSE(rebuild_in_open(s, 0, 536'870'913));
    s.structural_rebuild_on_open = true;
    EXPECT_TRUE(rebuild_in_open(s, 50'001, 536'870'913));
}

// The limits read through the environment, at the store's own figures: equal rebuilds, one
// below defers the property index (flagged), and with the background repair off nothing is
// flagged. The node UUIDs and the edges are rebuilt during the open whatever the limits.
TEST_F(OpenTest, RebuildLimitsAtTheirBoundaries) {
    const auto [uuids, before] = populate_closed();
    uint64_t live = 0, wal = 0;
    {
        auto db = open();
        wal = db->wal_high_water_at_open;
        live = db->recovery.live_records;
        ASSERT_EQ(live, 10u);
    }
    auto remove_all = [&] {
        for (auto f : {"rid_uuid.manifest", "edge_adj.manifest", "count_store.snapshot", "property_idx.manifest"})
            ASSERT_TRUE(fs::remove_file(indexes() / f));
    };
    struct Case {
        std::string records, bytes, background;
        bool rebuild;
        bool flagged;
    };
    const std::vector<Case> cases{
        {std::to_string(live), std::to_string(wal), "", true, false},
        {std::to_string(live - 1), std::to_string(wal), "", false, true},
        {std::to_string(live), std::to_string(wal - 1), "", false, true},
        {std::to_string(live - 1), std::to_string(wal), "0", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records + "/" + c.bytes + "/" + c.background);
        remove_all();
        env::MapEnvironment env{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", c.records},
                                {"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", c.bytes}};
        if (!c.background.empty()) env.set("ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", c.background);
        log::ScopedCapture cap;
        auto db = open(env);
        EXPECT_EQ(db->recovery.rebuild_in_open, c.rebuild);
        // The counters are recounted during the open whatever the size.
        EXPECT_EQ(db->repair_flags, (StructuralRepairFlags{.property_idx = c.flagged}));
        EXPECT_EQ(db->counts->counts(), before.counts);
        Picture now = picture(*db, uuids);
        EXPECT_TRUE(fs::path_exists(indexes() / "rid_uuid.manifest"));
        EXPECT_TRUE(fs::path_exists(indexes() / "edge_adj.manifest"));
        if (c.rebuild) {
            EXPECT_EQ(now, before);
        } else {
            // Deferred: the property index stays as far as it came up (empty here) and is not
            // stamped; the graph is exact.
            EXPECT_EQ(now.properties.len(), 0u);
            now.properties = before.properties;
            EXPECT_EQ(now, before);
            EXPECT_FALSE(fs::path_exists(indexes() / "property_idx.manifest"));
            EXPECT_EQ(logged(cap,
                             "structural index repair disabled; graph/property/count fast paths remain "
                             "degraded until reindex or explicit repair"),
                      c.background == "0");
            // Incomplete, whether its repair is to come or turned off: a close vouches for it no
            // more than the open did, so that the next open does not trust what it lacks.
            ASSERT_TRUE(close_database(*db));
            EXPECT_FALSE(fs::path_exists(indexes() / "property_idx.manifest"));
        }
        db.reset();
        // Rebuild for the next case.
        remove_all();
        open();
    }
}

TEST_F(OpenTest, ForceSwitchRebuildsEveryIndexWhateverTheSize) {
    const auto [uuids, before] = populate_closed();
    env::MapEnvironment env{{"PENDRAKE_FORCE_INDEX_REBUILD", "1"},
                            {"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
    log::ScopedCapture cap;
    auto db = open(env);
    EXPECT_FALSE(db->recovery.rid_uuid_ok || db->recovery.edge_adj_ok || db->recovery.count_store_ok ||
                 db->recovery.property_idx_ok);
    EXPECT_TRUE(db->recovery.rebuild_in_open);
    EXPECT_EQ(picture(*db, uuids), before);
    db.reset();
    db = open();
    EXPECT_TRUE(db->recovery.all_fast());
    EXPECT_EQ(picture(*db, uuids), before);
}

// Writes after the last close leave every file behind the WAL: even a large store (limit 0) opens
// with exact indexes and nothing left to repair. A property manifest ahead of the WAL (a log cut
// back) cannot be trusted: a large store opens with the old files as a baseline and flags the
// property repair; a small one rebuilds exactly.
TEST_F(OpenTest, StaleFilesGiveBaselinesOnALargeStoreAndExactRebuildsOnASmallOne) {
    std::vector<std::string> uuids;
    Picture late;
    {
        auto db = open();
        uuids = populate(*db).uuids;
        clean_close(*db);
        write_uuid_node(*db, "n-late", "red");  // after the close: every file is now behind
        late = picture(*db, uuids);
        ASSERT_TRUE(db->records->checkpoint());
    }
    env::MapEnvironment large{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
    uint64_t high_water = 0;
    {
        auto db = open(large);
        EXPECT_TRUE(db->recovery.property_idx_ok);
        EXPECT_EQ(db->recovery.property_tail_records, 1u);
        EXPECT_FALSE(db->repair_flags.any());
        EXPECT_EQ(picture(*db, uuids), late);
        EXPECT_TRUE(db->read_view->placement().resolve_node_uuid("n-late").has_value());
        high_water = db->wal_high_water_at_open;
    }
    // A position inside the log's last record, where no read of the log can start: the manifest
    // cannot be trusted. (One past the log's end is lost log, and fails the open.)
    const auto ahead = [&] {
        const auto bytes = index::encode_property_manifest({.last_wal_lsn = high_water - 1, .entry_count = 1});
        std::ofstream((indexes() / "property_idx.manifest").string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    ahead();
    {
        log::ScopedCapture cap;
        auto db = open(large);
        EXPECT_FALSE(db->recovery.property_idx_ok);
        EXPECT_EQ(db->repair_flags, (StructuralRepairFlags{.property_idx = true}));
        EXPECT_EQ(db->counts->counts(), late.counts);
        {
            // The baseline is the snapshot and whatever of the log reached the disk since.
            std::shared_lock lock(db->property_index.lock);
            EXPECT_TRUE(db->property_index.map.contains(index::property_key(to_byte(RecordKind::Node), "id", "n-late"),
                                                        db->read_view->placement().resolve_node_uuid("n-late")->raw()));
        }
        EXPECT_TRUE(
            logged(cap, "property index stale baseline installed for startup; WAL tail repair deferred in background"));
        EXPECT_TRUE(logged(cap, "secondary index repair deferred; startup continues with available fast-path indexes"));
    }
    ahead();
    auto db = open();
    EXPECT_TRUE(db->recovery.rebuild_in_open);
    EXPECT_FALSE(db->recovery.property_idx_ok);
    EXPECT_EQ(picture(*db, uuids), late);
    db.reset();
    db = open();
    EXPECT_TRUE(db->recovery.all_fast());
    EXPECT_EQ(picture(*db, uuids), late);
}

// A store too large to rebuild during the open (limit 0) answers the plain count exactly from
// the open on, whatever became of its counter snapshot, with no background repair run: left
// behind the WAL by writes after the last close, never written since the store was new (a
// kill before any close), lost, or damaged.
TEST_F(OpenTest, ALargeStoreCountsExactlyFromTheOpenWhateverItsSnapshot) {
    struct Case {
        std::string name;
        std::function<void(Database&, const fs::Path& indexes)> leave;  // how the run ends
    };
    const std::vector<Case> cases{
        {"behind the WAL",
         [](Database& db, const fs::Path&) {
             clean_close(db);
             write_uuid_node(db, "n-late", "red");
             EXPECT_TRUE(delete_record(db, write_node(db, {})));
         }},
        {"never written since new", [](Database&, const fs::Path&) {}},
        {"lost",
         [](Database& db, const fs::Path& indexes) {
             clean_close(db);
             ASSERT_TRUE(fs::remove_file(indexes / "count_store.snapshot"));
         }},
        {"damaged",
         [](Database& db, const fs::Path& indexes) {
             clean_close(db);
             std::filesystem::resize_file((indexes / "count_store.snapshot").string(), 67);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanel::testing::TempDir here;
        {
            auto db = open_db_ok(here.path(), no_env);
            populate(*db);
            write_vector_blob(*db, 1.0f);
            c.leave(*db, here.path() / kDb / "indexes");
        }
        env::MapEnvironment env{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
        auto db = open_db_ok(here.path(), env);
        ASSERT_FALSE(db->recovery.rebuild_in_open);
        index::KindCounts live{};
        for (const RecordHeader& h : db->records->iter_live()) live[to_byte(h.kind)] += counted_as_live(h) ? 1 : 0;
        EXPECT_GT(live[to_byte(RecordKind::Node)], 0u);
        EXPECT_EQ(db->counts->counts(), live);
    }
}

// After an unclean stop the node UUIDs come from their log up to its manifest and from the Node
// records written after it, and name the same nodes as a rebuild from every live record would:
// an id taken again by a later node, a deleted holder, a node of the tail deleted again.
TEST_F(OpenTest, AnUncleanStopReadsOnlyTheNodesWrittenAfterTheUuidLogsDurablePoint) {
    std::vector<std::string> uuids;
    std::vector<Rid> early;
    {
        auto db = open();
        for (int i = 0; i < 200; ++i) {
            uuids.push_back("n-" + std::to_string(i));
            early.push_back(write_uuid_node(*db, uuids.back(), "red"));
        }
        write_edge(*db, "n-0", "n-3", "KNOWS", 1);
        clean_close(*db);
        write_uuid_node(*db, "n-3", "blue");  // a later holder of an id
        write_edge(*db, "n-1", "n-3", "KNOWS", 1);
        EXPECT_TRUE(delete_record(*db, early[5]));
        EXPECT_TRUE(delete_record(*db, write_uuid_node(*db, "n-late-gone", "red")));
        write_uuid_node(*db, "n-late", "red");
        write_node(*db, {});
        write_edge(*db, "n-late", "n-0", "LIKES", 1);
        uuids.insert(uuids.end(), {"n-late", "n-late-gone"});
    }  // dropped without a close: the UUID log's manifest is behind the WAL
    orvanel::testing::TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);

    auto db = open();
    EXPECT_TRUE(db->recovery.rid_uuid_ok);
    // The live nodes of the tail that hold properties: not the 200 before, nor the one without any.
    EXPECT_EQ(db->recovery.rid_uuid_tail_records, 2u);
    env::MapEnvironment forced{{"PENDRAKE_FORCE_INDEX_REBUILD", "1"}};
    auto rebuilt = open_db_ok(copy.path(), forced);
    EXPECT_EQ(rebuilt->recovery.rid_uuid_tail_records, 0u);
    EXPECT_EQ(picture(*db, uuids), picture(*rebuilt, uuids));
    EXPECT_NE(resolved(*db, "n-3"), early[3].raw());

    // The manifest now covers the tail: the next open trusts the log whole.
    db.reset();
    db = open();
    EXPECT_TRUE(db->recovery.rid_uuid_ok);
    EXPECT_EQ(db->recovery.rid_uuid_tail_records, 0u);
    EXPECT_EQ(picture(*db, uuids), picture(*rebuilt, uuids));
}

// An open after an unclean stop reads each index log's manifest once: the WAL-tail read that the
// logs behind it share and each index's own open take what that one read gave.
TEST_F(OpenTest, AnUncleanStopReadsEachIndexManifestOnce) {
    {
        auto db = open();
        write_uuid_node(*db, "n-0", "red");
        commit_index_logs(*db, true);  // the durable points the writes below come after
        write_uuid_node(*db, "n-1", "red");
        write_edge(*db, "n-0", "n-1", "KNOWS", 1);
    }  // dropped without a close
    const std::vector<std::string> manifests{std::string(data_folder::kRidUuidManifestFile),
                                             std::string(data_folder::kEdgeAdjManifestFile),
                                             std::string(data_folder::kPropertyManifestFile)};
    std::map<std::string, int> reads;
    for (const std::string& name : manifests) {
        fs::faults::add({fs::Op::Read, name, 0, 0, -1, [&reads, name] { ++reads[name]; }});
    }
    auto db = open();
    fs::faults::clear();
    EXPECT_TRUE(db->recovery.rid_uuid_ok && db->recovery.edge_adj_ok && db->recovery.property_idx_ok);
    EXPECT_EQ(db->recovery.rid_uuid_tail_records, 1u);
    for (const std::string& name : manifests) EXPECT_EQ(reads[name], 1) << name;
}

// After an unclean stop the edges come from their log up to the manifest that the running
// server's group commit wrote, and from the Edge records written after it and those that waited
// there, and are walked as the running server walked them and as a rebuild from every live record
// places them: an edge moved after that point, one made to name no edge, one deleted, one through
// an id a later node took, one that waited for a node created after it, a type first named after it.
TEST_F(OpenTest, AnUncleanStopPlacesOnlyTheEdgesWrittenAfterTheEdgeLogsDurablePoint) {
    std::vector<std::string> uuids{"n-wait"};
    Rid moved, unnamed, old_holder;
    Picture running;
    {
        auto db = open();
        for (int i = 0; i < 40; ++i) {
            uuids.push_back("n-" + std::to_string(i));
            const Rid rid = write_uuid_node(*db, uuids.back(), "red");
            if (i == 6) old_holder = rid;
        }
        write_edge(*db, "n-0", "n-wait", "KNOWS", 1);  // waits for its node
        moved = write_edge(*db, "n-1", "n-2", "KNOWS", 1);
        unnamed = write_edge(*db, "n-2", "n-3", "KNOWS", 1);
        const Rid deleted = write_edge(*db, "n-3", "n-4", "KNOWS", 1);
        write_edge(*db, "n-5", "n-6", "KNOWS", 1);
        // Edges enough for the edge log's group commit, in batches as bulk writes come.
        for (int b = 0; b < 8; ++b) {
            std::vector<PendingWrite> batch;
            for (int i = 0; i < 512; ++i) {
                const int from = (b * 512 + i) % 40;
                batch.push_back({.header = header_of(RecordKind::Edge, 1),
                                 .body = bytes_of(edge_json(uuids[1 + from], uuids[1 + (from + 1) % 40], "NEXT")),
                                 .node_uuid = {}});
            }
            ASSERT_TRUE(write_pending(*db, std::move(batch), 0));
        }
        ASSERT_EQ(db->edge_adj_persistence->state().appends_since_manifest, 0u) << "the group commit ran";

        write_uuid_node(*db, "n-6", "blue");  // a later holder of an id
        write_edge(*db, "n-5", "n-6", "KNOWS", 1);
        ASSERT_TRUE(update_record(*db, moved, bytes_of(edge_json("n-1", "n-7", "KNOWS"))));
        ASSERT_TRUE(update_record(*db, unnamed, bytes_of("no edge")));
        EXPECT_TRUE(delete_record(*db, deleted));
        write_uuid_node(*db, "n-wait", "red");
        write_edge(*db, "n-8", "n-9", "LIKES", 1);
        running = picture(*db, uuids);
    }  // dropped without a close: the edge log's manifest is behind the WAL
    orvanel::testing::TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);

    auto db = open();
    EXPECT_TRUE(db->recovery.edge_adj_ok);
    // The live edges of the tail and the one that waited, not the 4,100 before.
    EXPECT_EQ(db->recovery.edge_tail_records, 5u);
    env::MapEnvironment forced{{"PENDRAKE_FORCE_INDEX_REBUILD", "1"}};
    auto rebuilt = open_db_ok(copy.path(), forced);
    EXPECT_EQ(picture(*db, uuids), picture(*rebuilt, uuids));
    EXPECT_EQ(picture(*db, uuids).out_now, running.out_now);
    EXPECT_EQ(picture(*db, uuids).out_before, running.out_before);
    EXPECT_EQ(out_neighbours(*db, Rid(resolved(*db, "n-5")), {"KNOWS"}),
              (std::vector<uint64_t>{old_holder.raw(), resolved(*db, "n-6")}));

    // The manifest now covers the tail: the next open trusts the log whole, and the edge that
    // names no edge any more stays out.
    db.reset();
    db = open();
    EXPECT_TRUE(db->recovery.edge_adj_ok);
    EXPECT_EQ(db->recovery.edge_tail_records, 0u);
    EXPECT_EQ(picture(*db, uuids), picture(*rebuilt, uuids));
    EXPECT_TRUE(out_neighbours(*db, Rid(resolved(*db, "n-2")), {"KNOWS"}).empty());
}

// After an unclean stop the property index comes from its log up to the manifest that the running
// server's group commit wrote, and from the records written after it, indexed again: a store too
// large to rebuild during the open finds every live record by each of its properties from the
// first call, with no repair left for the background, and reads only the tail: a new node, one
// rewritten, one deleted from before the point, one of the tail deleted again.
TEST_F(OpenTest, AnUncleanStopIndexesOnlyThePropertiesWrittenAfterThePropertyLogsDurablePoint) {
    {
        auto db = open();
        std::vector<Rid> early;
        // Two properties a node: enough appends for the property log's group commit.
        for (int i = 0; i < 2048; ++i) early.push_back(write_node(*db, {{"n", int64_t{i}}, {"colour", "red"}}));
        ASSERT_EQ(db->property_persistence->state().appends_since_manifest, 0u) << "the group commit ran";

        write_node(*db, {{"n", int64_t{5000}}, {"colour", "green"}});
        write_edge(*db, "n-x", "n-y", "KNOWS", 1);
        ASSERT_TRUE(update_record(*db, early[1], bytes_of("no properties now")));
        EXPECT_TRUE(delete_record(*db, early[2]));
        EXPECT_TRUE(delete_record(*db, write_node(*db, {{"n", int64_t{5001}}})));
    }  // dropped without a close: the property log's manifest is behind the WAL
    orvanel::testing::TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);

    env::MapEnvironment large{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
    auto db = open(large);
    EXPECT_TRUE(db->recovery.property_idx_ok);
    EXPECT_FALSE(db->repair_flags.any());
    // The node and the edge written after the point: not the 2,048 before, nor the node rewritten
    // without properties (its body shows it in the log).
    EXPECT_EQ(db->recovery.property_tail_records, 2u);
    EXPECT_EQ(unindexed_properties(*db), std::vector<std::string>{});
    EXPECT_EQ(indexed(*db, RecordKind::Node, "colour", std::string("green")).size(), 1u);
    env::MapEnvironment forced{{"PENDRAKE_FORCE_INDEX_REBUILD", "1"}};
    auto rebuilt = open_db_ok(copy.path(), forced);
    {
        // What the rebuild lists, this open lists too.
        std::shared_lock lock(rebuilt->property_index.lock);
        for (const auto& [key, rids] : rebuilt->property_index.map.entries())
            for (uint64_t rid : rids) EXPECT_TRUE(db->property_index.map.contains(key.view(), rid)) << rid;
    }

    // The manifest now covers the tail: the next open trusts the log whole.
    db.reset();
    db = open(large);
    EXPECT_TRUE(db->recovery.property_idx_ok);
    EXPECT_EQ(db->recovery.property_tail_records, 0u);
    EXPECT_EQ(unindexed_properties(*db), std::vector<std::string>{});
}

// A property group commit that cannot put the log's pages on disk, or cannot write its manifest, and
// an append that finds no room leave no manifest ahead of what the log holds, then or once room
// returns: after an unclean stop every live record is found by each of its properties, from the
// last durable point or from a rebuild.
TEST_F(OpenTest, AFailedPropertyGroupCommitLeavesNoManifestAheadOfTheLog) {
    struct Case {
        std::string name;
        fs::Fault fault;
    };
    const std::vector<Case> cases{
        {"log pages", {fs::Op::Sync, "data.9101.", ENOSPC, 0, -1}},
        {"log room", {fs::Op::Allocate, "data.9101.", ENOSPC, 0, -1}},
        {"manifest", {fs::Op::Write, "property_idx.manifest", ENOSPC, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanel::testing::TempDir here;
        const fs::Path manifest = here.path() / kDb / "indexes" / "property_idx.manifest";
        uint64_t durable = 0;
        {
            auto db = open_db_ok(here.path(), no_env);
            for (int i = 0; i < 2048; ++i) write_node(*db, {{"n", int64_t{i}}, {"colour", "red"}});
            durable = index::read_property_manifest(manifest).value().last_wal_lsn;
            fs::faults::add(c.fault);
            for (int i = 2048; i < 4096; ++i) write_node(*db, {{"n", int64_t{i}}, {"colour", "red"}});
            EXPECT_GT(fs::faults::injected(), 0);
            fs::faults::clear();
            if (auto m = index::read_property_manifest(manifest)) {
                EXPECT_EQ(m->last_wal_lsn, durable);
            }
            // Room again: the next group commit vouches only for what reached the disk.
            for (int i = 4096; i < 6144; ++i) write_node(*db, {{"n", int64_t{i}}, {"colour", "red"}});
        }  // dropped without a close
        auto db = open_db_ok(here.path(), no_env);
        EXPECT_EQ(unindexed_properties(*db), std::vector<std::string>{});
        EXPECT_EQ(indexed(*db, RecordKind::Node, "colour", std::string("red")).size(), 6144u);
    }
}

// The log's files (its segments and whatever else ends in ".wal"): each one's length and checksum.
std::map<std::string, std::pair<size_t, uint32_t>> wal_files(const fs::Path& wal) {
    std::map<std::string, std::pair<size_t, uint32_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(wal)) {
        if (e.path().extension() != ".wal") continue;
        const Bytes bytes = fs::read_file(e.path()).value();
        out[e.path().filename().string()] = {bytes.size(), crc32(bytes)};
    }
    return out;
}

// The index manifests' WAL positions moved `by` bytes on: the node-UUID one alone, or every one.
void shift_manifests(const fs::Path& indexes, uint64_t by, bool every) {
    const fs::Path uuids = indexes / std::string(data_folder::kRidUuidManifestFile);
    index::LogManifest m = index::read_rid_uuid_manifest(uuids).value();
    m.last_wal_lsn += by;
    ASSERT_TRUE(fs::replace_file(uuids, encode_log_manifest(index::kRidUuidManifest, m)));
    if (!every) return;
    const fs::Path edges = indexes / std::string(data_folder::kEdgeAdjManifestFile);
    m = index::read_edge_adj_manifest(edges).value();
    m.last_wal_lsn += by;
    ASSERT_TRUE(fs::replace_file(edges, encode_log_manifest(index::kEdgeAdjManifest, m)));
    const fs::Path properties = indexes / std::string(data_folder::kPropertyManifestFile);
    index::PropertyIndexManifest p = index::read_property_manifest(properties).value();
    p.last_wal_lsn += by;
    ASSERT_TRUE(fs::replace_file(properties, index::encode_property_manifest(p)));
}

// The lines an open's index recovery logged of one index log's outcome: its own (named by its
// words or its `index` field), not the stamps of the self-heal after a rebuild.
size_t outcome_lines(const log::ScopedCapture& cap, std::string_view index, std::vector<std::string_view> words) {
    size_t n = 0;
    for (const auto& e : cap.events()) {
        if (e.target != kEngineTarget || e.message.starts_with("self-heal")) continue;
        const bool named = e.field("index") == std::string(index) ||
                           std::any_of(words.begin(), words.end(), [&](auto w) { return e.message.starts_with(w); });
        n += named ? 1 : 0;
    }
    return n;
}

// A file in the log's folder that is no segment (an operator's copy), or index manifests whose
// position lies inside a record: every open leaves the log's bytes as they were and finds every
// acknowledged write in every index, and the store opens again after a further write and an
// unclean stop.
TEST_F(OpenTest, AStrayWalFileOrAManifestInsideARecordChangesNoLogByteAndLosesNoWrite) {
    enum class Shift { None, NodeIds, Every };
    struct Case {
        std::string name;
        std::string stray;  // its file name, when one is laid beside the segments
        size_t stray_len;
        Shift shift;
    };
    const std::vector<Case> cases{
        {"a 37-byte backup.wal", "backup.wal", 37, Shift::None},
        {"a 4,100-byte copy of a segment", "000001 (copy).wal", 4100, Shift::None},
        {"the node-UUID manifest inside a record", "", 0, Shift::NodeIds},
        {"every manifest inside a record", "", 0, Shift::Every},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanel::testing::TempDir here;
        const fs::Path wal = here.path() / kDb / "wal";
        std::vector<std::pair<std::string, Rid>> acked;
        // One record each, as one CreateRecord writes it: the log's last record is then whole
        // and alone, so that a read starting inside it finds nothing complete after it.
        const auto write = [&](Database& db, const std::string& uuid) {
            acked.emplace_back(uuid, write_uuid_node(db, uuid, "red"));
        };
        const auto expect_found = [&](const Database& db) {
            for (const auto& [uuid, rid] : acked) {
                SCOPED_TRACE(uuid);
                EXPECT_TRUE(db.records->read(rid).value().has_value());
                EXPECT_EQ(resolved(db, uuid), rid.raw());
            }
            EXPECT_EQ(indexed(db, RecordKind::Node, "colour", std::string("red")).size(), acked.size());
            EXPECT_EQ(out_neighbours(db, acked[0].second, {"KNOWS"}),
                      (std::vector<uint64_t>{acked[1].second.raw(), acked[2].second.raw()}));
        };
        // Opens, checks that the open changed no byte of the log, and finds what was acknowledged.
        const auto open_unchanged = [&] {
            const auto before = wal_files(wal);
            auto db = open_db(here.path(), no_env);
            EXPECT_TRUE(db.has_value()) << db.error().display();
            if (!db) return std::shared_ptr<Database>();
            EXPECT_EQ(wal_files(wal), before);
            expect_found(**db);
            return *db;
        };
        {
            auto db = open_db_ok(here.path(), no_env);
            for (auto uuid : {"n-0", "n-1", "n-2"}) write(*db, uuid);
            write_edge(*db, "n-0", "n-1", "KNOWS", 1);
            write_edge(*db, "n-0", "n-2", "KNOWS", 1);
            clean_close(*db);
        }
        if (!c.stray.empty()) {
            std::ofstream(wal / c.stray, std::ios::binary) << std::string(c.stray_len, '\x5a');
        }
        {
            auto db = open_unchanged();
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->records->checkpoint());  // as the refresh after a start does
            write(*db, "n-acked");
        }  // dropped without a close
        if (c.shift != Shift::None) shift_manifests(here.path() / kDb / "indexes", 7, c.shift == Shift::Every);
        {
            log::ScopedCapture cap;
            auto db = open_unchanged();
            ASSERT_TRUE(db);
            // Each log whose tail could not be read says so once, in its one outcome line.
            if (c.shift == Shift::Every) {
                EXPECT_EQ(outcome_lines(cap, "rid_uuid", {"rid_uuid"}), 1u);
                EXPECT_EQ(outcome_lines(cap, "edge_adj", {"edge_adj"}), 1u);
                EXPECT_EQ(outcome_lines(cap, "property_idx", {"property_idx", "property index"}), 1u);
            }
            write(*db, "n-more");
        }  // dropped without a close
        ASSERT_TRUE(open_unchanged());
    }
}

TEST_F(OpenTest, BadNameFailsBeforeAnythingIsCreated) {
    for (auto name : {"bad name", "", "a/b"}) {
        auto db = open_database({.data_dir = dir.path(),
                                 .name = name,
                                 .page_cache_bytes = 0,
                                 .read_view_delta_capacity = 10,
                                 .context = {}});
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), EngineError::Kind::Codec);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace orvanel::engine

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

// Gives every Edge entry of the record-index snapshot a frame length shorter than a header, so
// that reading those records fails while the snapshot stays valid.
void shorten_edge_frames_in_snapshot(const fs::Path& snapshot) {
    std::ifstream in(snapshot, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const uint64_t n = load_le<uint64_t>(bytes.data() + 16);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t* entry = bytes.data() + 24 + 48 * i;
        if (entry[38] == to_byte(RecordKind::Edge)) store_le<uint64_t>(entry + 40, 16);
    }
    store_le<uint32_t>(bytes.data() + bytes.size() - 4, crc32(std::span(bytes).first(bytes.size() - 4)));
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Edge records that cannot be read: each reading step warns and skips them, the count step
// still counts them, and the open succeeds.
TEST(BootScan, UnreadableRecordsAreSkippedWithAWarningAndStillCounted) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    {
        auto db = open_db(dir.path(), env).value();
        populate(*db);
        clean_close(*db);
    }
    const fs::Path indexes = dir.path() / kDb / "indexes";
    for (auto f : {"edge_adj.manifest", "count_store.snapshot", "property_idx.manifest"})
        ASSERT_TRUE(fs::remove_file(indexes / f));
    shorten_edge_frames_in_snapshot(dir.path() / kDb / "wal" / "record_index.snapshot");

    log::ScopedCapture cap;
    auto db = open_db(dir.path(), env).value();
    size_t edge_warnings = 0, property_warnings = 0;
    for (const auto& e : cap.events()) {
        edge_warnings += e.message == "boot scan (edge index rebuild): skipping torn-page record; re-index to recover";
        property_warnings +=
            e.message == "boot scan (property index rebuild): skipping torn-page record; re-index to recover";
    }
    EXPECT_EQ(edge_warnings, 3u);
    EXPECT_EQ(property_warnings, 3u);
    EXPECT_EQ(db->counts->get(to_byte(RecordKind::Edge)), 3u);
    EXPECT_EQ(db->read_view->edge_count(), 0u);
    EXPECT_EQ(db->read_view->node_uuid_count(), 4u);
}

}  // namespace
}  // namespace orvanel::engine

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "engine/file/close.h"
#include "fixture.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "support/eventually.h"
#include "support/scoped_fault.h"

namespace orvanel::engine::testing {
namespace {

namespace sfs = std::filesystem;

void write_records(Database& db, int n) {
    for (int i = 0; i < n; ++i) put(db, RecordKind::Node, {}, 1000 + i, kOpen, Bytes(100, 7));
}

fs::Path index_file(const Database& db, const char* name) {
    return db.layout.indexes / name;
}
fs::Path record_snapshot(const Database& db) {
    return db.layout.wal / "record_index.snapshot";
}

std::shared_ptr<Database> open_db(EngineFixture& f, const std::string& name) {
    auto db = open_database(database_open_options(f.options, name, f.context()));
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return db ? *db : nullptr;
}

std::vector<log::Event> warnings(const log::ScopedCapture& capture, const std::string& message) {
    auto found = capture.find(message);
    for (const auto& e : found) {
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_TRUE(e.field("error").has_value());
        EXPECT_TRUE(e.field("db").has_value());
    }
    return found;
}

// Writes after the open make every index file stale; a close writes them afresh at the
// current WAL position, so the next open trusts all of them.
TEST(Close, CleanCloseThenReopenTakesTheFastPaths) {
    EngineFixture f;
    {
        auto db = open_db(f, "kept");
        write_records(*db, 20);
    }
    EXPECT_FALSE(open_db(f, "kept")->recovery.count_store_ok);  // the contrast: no close, no trust

    {
        auto db = open_db(f, "kept");
        write_records(*db, 20);
        ASSERT_TRUE(close_database(*db).has_value());
        // Still open and usable after its close.
        write_records(*db, 1);
        ASSERT_TRUE(close_database(*db).has_value());
    }
    auto reopened = open_db(f, "kept");
    EXPECT_TRUE(reopened->recovery.all_fast());
    EXPECT_EQ(reopened->records->iter_live().size(), 41u);
}

TEST(Close, TheEngineClosesEveryDatabaseWhenItEnds) {
    EngineFixture f;
    {
        auto engine = f.boot_ok();
        ASSERT_TRUE(engine->create_database("other").has_value());
        write_records(*engine->registry().find("default"), 5);
        write_records(*engine->registry().find("other"), 5);
        ASSERT_TRUE(engine->flush_all_indexes().has_value());
        write_records(*engine->registry().find("other"), 1);  // made stale again; the end fixes it
    }
    auto engine = f.boot_ok();
    EXPECT_TRUE(engine->registry().find("default")->recovery.all_fast());
    EXPECT_TRUE(engine->registry().find("other")->recovery.all_fast());
}

// A node-UUID manifest that cannot be written: close logs it and writes the rest, flush stops.
TEST(Close, CloseGoesOnPastAnIndexFailureWhileFlushStops) {
    EngineFixture f;
    auto db = open_db(f, "db");
    ASSERT_TRUE(db->rid_uuid_persistence);
    write_records(*db, 3);
    fs::faults::add({fs::Op::Write, "rid_uuid.manifest", EIO, 0, -1});

    sfs::remove(index_file(*db, "count_store.snapshot"));
    sfs::remove(record_snapshot(*db));
    {
        log::ScopedCapture capture;
        ASSERT_TRUE(close_database(*db).has_value());
        const auto w = warnings(capture, "could not flush rid_uuid manifest on close; next boot will rebuild");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].field("db"), "db");
    }
    EXPECT_TRUE(sfs::exists(index_file(*db, "count_store.snapshot")));
    EXPECT_TRUE(sfs::exists(record_snapshot(*db)));

    sfs::remove(index_file(*db, "count_store.snapshot"));
    sfs::remove(record_snapshot(*db));
    {
        log::ScopedCapture capture;
        const Status flushed = flush_indexes(*db);
        ASSERT_FALSE(flushed.has_value());
        EXPECT_EQ(flushed.error().kind(), EngineError::Kind::Io);
        EXPECT_TRUE(capture.find("could not flush rid_uuid manifest on close; next boot will rebuild").empty());
    }
    EXPECT_FALSE(sfs::exists(index_file(*db, "count_store.snapshot")));
    EXPECT_FALSE(sfs::exists(record_snapshot(*db)));
}

// A property manifest that cannot be written: no property snapshot, the count snapshot still.
TEST(Close, PropertyManifestFailureIsLoggedAndSkipsOnlyItsSnapshot) {
    EngineFixture f;
    auto db = open_db(f, "db");
    ASSERT_TRUE(db->property_persistence);
    fs::faults::add({fs::Op::Write, "property_idx.manifest", EIO, 0, -1});
    struct Case {
        Status (*run)(const Database&);
        const char* warning;
    };
    for (const Case& c :
         {Case{[](const Database& db) { return close_database(db); },
               "could not flush property index manifest on close; next boot will rebuild"},
          Case{flush_indexes, "could not flush property index manifest on flush_indexes; next boot will rebuild"}}) {
        SCOPED_TRACE(c.warning);
        sfs::remove(index_file(*db, "property_idx.snapshot"));
        sfs::remove(index_file(*db, "count_store.snapshot"));
        log::ScopedCapture capture;
        ASSERT_TRUE(c.run(*db).has_value());
        EXPECT_EQ(warnings(capture, c.warning).size(), 1u);
        EXPECT_FALSE(sfs::exists(index_file(*db, "property_idx.snapshot")));
        EXPECT_TRUE(sfs::exists(index_file(*db, "count_store.snapshot")));
    }
}

// A vector-index manifest that cannot be written is logged by close and flush alike.
TEST(Close, VectorManifestFailureIsLogged) {
    EngineFixture f;
    auto db = open_db(f, "db");
    ASSERT_TRUE(db->ann);
    fs::faults::add({fs::Op::Write, "hnsw.manifest", EIO, 0, -1});
    {
        log::ScopedCapture capture;
        ASSERT_TRUE(close_database(*db).has_value());
        EXPECT_EQ(warnings(capture, "could not flush HNSW manifest on close; next boot will rebuild").size(), 1u);
    }
    log::ScopedCapture capture;
    ASSERT_TRUE(flush_indexes(*db).has_value());
    EXPECT_EQ(warnings(capture, "could not flush HNSW manifest on flush_indexes; next boot will rebuild").size(), 1u);
}

// The checkpoint's page flush is the one failure a close returns: the count snapshot is not
// written, and close_all_databases leaves every database after the failing one unclosed.
TEST(Close, PageFlushFailureEndsTheCloseAndCloseAll) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("second").has_value());
    const std::vector<std::string> names = engine->registry().names();
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        auto db = engine->registry().find(name);
        write_records(*db, 3);
        sfs::remove(index_file(*db, "count_store.snapshot"));
    }
    fs::faults::add({fs::Op::Sync, names[0] + "/paged-records", EIO, 0, -1});

    const Status closed = engine->close_all_databases();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), EngineError::Kind::FsyncFailed) << closed.error().display();
    EXPECT_NE(closed.error().display().find(names[0] + "/paged-records"), std::string::npos);
    for (const auto& name : names) {
        EXPECT_FALSE(sfs::exists(index_file(*engine->registry().find(name), "count_store.snapshot"))) << name;
    }

    // flush_all_indexes reports the same database and goes on to the next.
    log::ScopedCapture capture;
    EXPECT_TRUE(engine->flush_all_indexes().has_value());
    const auto w = warnings(capture, "flush_all_indexes: per-db flush failed; next boot may rebuild this index");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field("db"), names[0]);
    EXPECT_TRUE(sfs::exists(index_file(*engine->registry().find(names[1]), "count_store.snapshot")));
    fs::faults::clear();
}

// A boot whose deferred jobs (the record checkpoint, the vector index's rebuild) have ended, so that
// no job of it writes while a test's fault is in place (the fault matches a path in any folder, a
// later row's too).
std::shared_ptr<RealEngine> boot_with_its_checkpoint_done(EngineFixture& f) {
    log::ScopedCapture boot_log;
    auto engine = f.boot_ok();
    const auto deferred = engine->registry().find("default")->deferred;
    if (deferred.record_checkpoint_deferred) {
        EXPECT_TRUE(orvanel::testing::eventually(
            [&] { return !boot_log.find("deferred primary record-index checkpoint completed").empty(); },
            std::chrono::seconds(60)));
    }
    // The vector index's rebuild writes its manifest when it ends: a fault a test sets must not
    // meet it, however late a loaded machine runs it.
    if (deferred.hnsw_rebuild_pending) {
        EXPECT_TRUE(orvanel::testing::eventually(
            [&] {
                return !boot_log.find("deferred HNSW VectorBlob rebuild completed (resumable, non-blocking)").empty();
            },
            std::chrono::seconds(60)));
    }
    return engine;
}

// The graceful stop's close: a full disk under any one file that it writes names that file in
// its WARN and in what the stop reports, and nothing else; every other file is written; and the
// next start holds every record, as after any stop.
TEST(CloseForStop, NamesEveryFileItCouldNotWrite) {
    // Each file under the database's folder; none: no fault.
    const std::vector<std::string> files{"",
                                         "indexes/rid_uuid.manifest",
                                         "indexes/edge_adj.manifest",
                                         "indexes/property_idx.manifest",
                                         "indexes/property_idx.snapshot",
                                         "indexes/hnsw.manifest",
                                         "indexes/count_store.snapshot",
                                         "wal/record_index.snapshot"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file.empty() ? "no fault" : file);
        EngineFixture f;
        f.env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");  // no tick writing files in the fault's window
        auto engine = boot_with_its_checkpoint_done(f);
        const auto db = engine->registry().find("default");
        write_records(*db, 5);
        write_uuid_node(*db, "n", "red");
        const std::vector<std::string> expected =
            file.empty() ? std::vector<std::string>{} : std::vector{(db->layout.root / file).string()};
        std::vector<UnwrittenFile> unwritten;
        {
            log::ScopedCapture capture;
            orvanel::testing::ScopedFault full;
            if (!file.empty()) full.add({.op = fs::Op::Write, .path_contains = file, .error = ENOSPC, .times = -1});
            unwritten = engine->close_for_stop();
            std::vector<std::string> warned;
            for (const auto& e : capture.events())
                if (e.level == log::Level::Warn && e.field("file")) warned.push_back(*e.field("file"));
            EXPECT_EQ(warned, expected);
        }
        std::vector<std::string> reported;
        for (const UnwrittenFile& u : unwritten) {
            reported.push_back(u.file.string());
            EXPECT_EQ(u.error.kind(), EngineError::Kind::DiskFull) << u.error.display();
        }
        EXPECT_EQ(reported, expected);
        for (const char* other :
             {"indexes/rid_uuid.manifest", "indexes/count_store.snapshot", "wal/record_index.snapshot"})
            if (file != other) {
                EXPECT_TRUE(sfs::exists(db->layout.root / other)) << other;
            }
        engine.reset();
        engine = boot_with_its_checkpoint_done(f);
        EXPECT_EQ(engine->registry().find("default")->records->iter_live().size(), 6u);
    }
}

// A log bucket under the index files that fails at the stop: what the stop reports is that bucket,
// the file that failed, whichever manifests it kept from being written.
TEST(CloseForStop, NamesTheLogBucketThatFailedNotTheFilesItKeptBack) {
    for (const uint16_t bucket : {page::kRidUuidLogBucket, page::kEdgeAdjLogBucket, page::kPropertyLogBucket}) {
        const std::string name = page::bucket_file_name(bucket, page::kPageSize);
        SCOPED_TRACE(name);
        EngineFixture f;
        f.env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
        auto engine = boot_with_its_checkpoint_done(f);
        const auto db = engine->registry().find("default");
        write_records(*db, 5);
        write_uuid_node(*db, "n", "red");
        write_uuid_node(*db, "m", "blue");
        write_edge(*db, "n", "m", "knows", 1000);
        const std::string failed = (db->layout.paged_records / name).string();
        std::vector<UnwrittenFile> unwritten;
        {
            log::ScopedCapture capture;
            orvanel::testing::ScopedFault full(
                {{.op = fs::Op::Sync, .path_contains = name, .error = ENOSPC, .times = -1}});
            unwritten = engine->close_for_stop();
            for (const auto& e : capture.events()) {
                if (e.level == log::Level::Warn && e.field("file")) EXPECT_EQ(*e.field("file"), failed) << e.message;
            }
        }
        ASSERT_EQ(unwritten.size(), 1u);
        EXPECT_EQ(unwritten[0].file.string(), failed);
        EXPECT_EQ(unwritten[0].error.kind(), EngineError::Kind::DiskFull) << unwritten[0].error.display();
        // The disk has room again: the next stop writes every file.
        EXPECT_TRUE(engine->close_for_stop().empty());
    }
}

// A vector call refused while the node log could not grow leaves the log short of a node state;
// once the disk has room again, the stop writes the log afresh and its manifest, and reports
// nothing: an earlier failure is not what the stop met.
TEST(CloseForStop, WritesAgainWhatFailedBeforeTheStop) {
    EngineFixture f;
    f.env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
    auto engine = boot_with_its_checkpoint_done(f);
    const auto db = engine->registry().find("default");
    ASSERT_TRUE(db->ann);
    const Rid target = put(*db, RecordKind::Node);
    const std::string node_log = page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
    {
        orvanel::testing::ScopedFault full(
            {{.op = fs::Op::Allocate, .path_contains = node_log, .error = ENOSPC, .times = -1},
             {.op = fs::Op::Write, .path_contains = node_log, .error = ENOSPC, .times = -1},
             {.op = fs::Op::Write, .path_contains = "hnsw.manifest", .error = ENOSPC, .times = -1}});
        bool refused = false;
        for (int i = 0; i < 200 && !refused; ++i) {
            std::vector<float> v(db->ann->dims(), 0.0f);
            v[static_cast<size_t>(i) % v.size()] = 1.0f + static_cast<float>(i);
            auto attached = engine->bulk_attach_embeddings(std::vector<EmbeddingInput>{{target, v}});
            if (!attached) {
                EXPECT_EQ(attached.error().kind(), EngineError::Kind::DiskFull) << attached.error().display();
                refused = true;
            }
        }
        ASSERT_TRUE(refused) << "no call met the full disk";
    }
    log::ScopedCapture capture;
    const std::vector<UnwrittenFile> unwritten = engine->close_for_stop();
    for (const UnwrittenFile& u : unwritten) ADD_FAILURE() << u.file.string() << ": " << u.error.display();
    EXPECT_TRUE(capture.find("graceful shutdown: files not written; the next start rebuilds what they hold").empty());
    for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
}

// A shared transaction left open at a graceful stop: its writes were acknowledged but never
// committed; the stop drops them with one WARN that counts them, and the next start has none.
TEST(CloseForStop, DropsAnOpenTransactionWithAWarningThatCountsItsWrites) {
    EngineFixture f;
    auto engine = f.boot_ok();
    const auto db = engine->registry().find("default");
    const Rid kept = put(*db, RecordKind::Node);
    const Rid doomed = put(*db, RecordKind::Node);
    ASSERT_TRUE(engine->begin_transaction());
    for (int i = 0; i < 3; ++i) put(*db, RecordKind::Node);
    ASSERT_TRUE(engine->update_record(kept, bytes_of("new")));
    ASSERT_TRUE(engine->delete_record(doomed));
    ASSERT_TRUE(engine->delete_record(put(*db, RecordKind::Node)));  // taken back: nothing to drop
    {
        log::ScopedCapture capture;
        EXPECT_TRUE(engine->close_for_stop().empty());
        const auto w = capture.find("graceful shutdown: open transaction dropped; its writes were never committed");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].level, log::Level::Warn);
        EXPECT_EQ(w[0].field("db"), "default");
        EXPECT_EQ(w[0].field("writes"), "5");
    }
    {
        log::ScopedCapture capture;
        EXPECT_TRUE(engine->close_for_stop().empty());
        EXPECT_TRUE(
            capture.find("graceful shutdown: open transaction dropped; its writes were never committed").empty())
            << "dropped once";
    }
    engine.reset();
    engine = f.boot_ok();
    EXPECT_EQ(engine->registry().find("default")->records->iter_live().size(), 2u);
    EXPECT_EQ(engine->lookup_by_rid(kept).value()->body, Bytes{'b'});
}

TEST(Close, FlushAllSucceedsWhenEveryDatabaseFails) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("b").has_value());
    ASSERT_TRUE(engine->create_database("c").has_value());
    fs::faults::add({fs::Op::Write, "rid_uuid.manifest", EIO, 0, -1});
    log::ScopedCapture capture;
    EXPECT_TRUE(engine->flush_all_indexes().has_value());
    std::vector<std::string> dbs;
    for (const auto& e :
         warnings(capture, "flush_all_indexes: per-db flush failed; next boot may rebuild this index")) {
        dbs.push_back(*e.field("db"));
    }
    std::sort(dbs.begin(), dbs.end());
    EXPECT_EQ(dbs, (std::vector<std::string>{"b", "c", "default"}));
    fs::faults::clear();
}

}  // namespace
}  // namespace orvanel::engine::testing

namespace orvanel::engine::testing {
namespace {

// A property index waiting for the deferred repair keeps no manifest at close; the others and the vector
// index's manifest is written, so the next open restores it from its node log.
TEST(Close, IndexesWaitingForRepairAreNotStampedFresh) {
    EngineFixture f;
    auto db = open_db(f, "db");
    write_records(*db, 3);
    sfs::remove(index_file(*db, "property_idx.manifest"));
    db->repair_flags.property_idx = true;
    db->repair_outstanding = true;
    ASSERT_TRUE(close_database(*db).has_value());
    EXPECT_FALSE(sfs::exists(index_file(*db, "property_idx.manifest")));
    EXPECT_TRUE(sfs::exists(index_file(*db, "rid_uuid.manifest")));
    EXPECT_TRUE(sfs::exists(index_file(*db, "count_store.snapshot")));
    EXPECT_TRUE(sfs::exists(index_file(*db, "hnsw.manifest")));
    // Once the repair has run they are written like any other.
    db->repair_outstanding = false;
    ASSERT_TRUE(close_database(*db).has_value());
    EXPECT_TRUE(sfs::exists(index_file(*db, "property_idx.manifest")));
}

}  // namespace
}  // namespace orvanel::engine::testing

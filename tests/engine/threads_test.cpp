// The background threads as the boot and CreateDatabase start them: order, names and
// conditions; a dropped database's jobs write nothing more into its folder or a later one of
// the same name, nor an ended engine's into theirs; memory stays bounded under a long write loop; the process exits
// cleanly while jobs run.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/sanitizers.h"
#include "engine/file/jobs/background.h"
#include "engine/file/real_engine.h"
#include "fixture.h"
#include "index/index_file.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "rt/runtime.h"
#include "rt/thread.h"
#include "support/eventually.h"
#include "support/scoped_fault.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

using namespace std::chrono_literals;
using orvanel::testing::eventually;
namespace sfs = std::filesystem;

// Operating-system names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& task : sfs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

size_t threads_named(const std::string& name) {
    const auto names = thread_names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// The bound of a wait only turns a hang into a failure, so it is far above what a loaded
// two-core machine under the sanitizers needs.
constexpr auto kPatience = 60s;

// Thread names of the spawn events for `db`, in the order they were started.
std::vector<std::string> spawned(const log::ScopedCapture& cap, const std::string& db) {
    std::vector<std::string> out;
    for (const auto& e : cap.find("background thread started"))
        if (e.field("db") == db) out.push_back(e.field("thread").value_or(""));
    return out;
}

bool logged_for(const log::ScopedCapture& cap, std::string_view message, const std::string& db) {
    for (const auto& e : cap.find(message))
        if (e.field("db") == db) return true;
    return false;
}

uint64_t status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.data_dir = dir.path() / "data";
        options.page_cache_bytes = 4u << 20;
        runtime = std::make_unique<rt::Runtime>(rt::Runtime::build().value());
        // Maintenance threads of an earlier test end at their next tick.
        ASSERT_TRUE(eventually([] { return threads_named("tavix-index-mai") == 0u; }, kPatience));
    }
    OpenContext context() { return OpenContext{.env = &env, .runtime = runtime.get()}; }
    std::shared_ptr<RealEngine> boot() {
        auto engine = open_database_registry(options, context());
        EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().display());
        return engine ? *engine : nullptr;
    }
    std::shared_ptr<Database> open(const std::string& name) {
        return open_database(database_open_options(options, name, {.env = &env})).value();
    }
    // A database whose vector index must be refilled from `blobs` vector blobs by its job.
    void make_vector_database(const std::string& name, int blobs) {
        {
            auto db = open(name);
            for (int i = 0; i < blobs; ++i) testing::write_vector_blob(*db, static_cast<float>(i));
            ASSERT_TRUE(db->records->checkpoint());
        }
        ASSERT_TRUE(fs::remove_file(options.data_dir / name / "paged-records" /
                                    page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize)));
        ASSERT_TRUE(fs::remove_file(options.data_dir / name / "indexes" / "hnsw.manifest"));
    }

    // Booted with `name`'s vector rebuild under way, slowed by a pause at every record to run far
    // longer than a test needs however loaded the machine; null when it did not start.
    std::shared_ptr<RealEngine> boot_rebuilding(const std::string& name, const log::ScopedCapture& cap) {
        make_vector_database(name, 60);
        env.set("ORVANEL_HNSW_REBUILD_YIELD_EVERY", "1");
        env.set("ORVANEL_HNSW_REBUILD_YIELD_MS", "250");
        auto engine = boot();
        const bool started = eventually(
            [&] {
                return logged_for(cap, "deferred HNSW recovery found no usable node-log; rebuilding from VectorBlobs",
                                  name);
            },
            kPatience);
        EXPECT_TRUE(started);
        return started ? engine : nullptr;
    }

    orvanel::testing::TempDir dir;
    env::MapEnvironment env{{"ORVANEL_INDEX_MAINTENANCE_SECS", "1"}};
    EngineOptions options;
    std::unique_ptr<rt::Runtime> runtime;  // outlives every engine of the test
};

TEST_F(ThreadsTest, BootStartsEachDatabasesThreadsInOrderWithTheirNames) {
    // Written and released without a close, the property manifest lost: with no rebuild allowed
    // during the open the property index is left for the repair.
    {
        auto db = open("alpha");
        for (const char* u : {"u1", "u2", "u3"}) testing::write_uuid_node(*db, u, "red");
    }
    ASSERT_TRUE(fs::remove_file(options.data_dir / "alpha" / "indexes" / "property_idx.manifest"));
    env.set("PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0");
    log::ScopedCapture cap;
    auto engine = boot();
    ASSERT_TRUE(engine);
    EXPECT_EQ(spawned(cap, "alpha"),
              (std::vector<std::string>{"tavix-record-checkpoint-alpha", "tavix-structural-rebuild-alpha",
                                        "tavix-hnsw-rebuild-alpha", "tavix-index-maintenance-alpha"}));
    // Linux keeps 15 bytes of the name; the full one is in the events.
    // alpha and the default database (a thread names itself once it runs)
    EXPECT_TRUE(eventually([] { return threads_named("tavix-index-mai") == 2u; }, kPatience));
    ASSERT_TRUE(
        eventually([&] { return logged_for(cap, "deferred structural index repair completed", "alpha"); }, kPatience));
    ASSERT_TRUE(eventually(
        [&] { return logged_for(cap, "deferred primary record-index checkpoint completed", "alpha"); }, kPatience));
    for (const auto& e : cap.find("deferred structural index repair started; UI/API were already ready")) {
        if (e.field("db") == "alpha") {
            EXPECT_EQ(e.field("thread"), "tavix-structural-rebuild-alpha");
        }
    }
    // The marker is written after the completion is logged.
    const fs::Path done = options.data_dir / "alpha" / "indexes" / "structural-repair.done";
    EXPECT_TRUE(eventually([&] { return fs::path_exists(done); }, kPatience));
    const auto db = engine->registry().find("alpha");
    EXPECT_EQ(db->read_view->node_uuid_count(), 3u);
    EXPECT_EQ(db->counts->get(to_byte(RecordKind::Node)), 3u);
}

TEST_F(ThreadsTest, CreatedDatabaseGetsOnlyItsMaintenanceThreadWhichEndsAfterADrop) {
    auto engine = boot();
    log::ScopedCapture cap;
    ASSERT_TRUE(engine->create_database("beta"));
    EXPECT_EQ(spawned(cap, "beta"), (std::vector<std::string>{"tavix-index-maintenance-beta"}));
    EXPECT_TRUE(eventually([] { return threads_named("tavix-index-mai") == 2u; }, kPatience));
    ASSERT_TRUE(engine->drop_database("beta"));
    EXPECT_TRUE(eventually([] { return threads_named("tavix-index-mai") == 1u; }, kPatience));

    env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
    ASSERT_TRUE(engine->create_database("gamma"));
    EXPECT_TRUE(spawned(cap, "gamma").empty());
}

// The vector rebuild (slowed by its pauses to run far longer than the drop needs, however
// loaded the machine), the compaction task and the maintenance tick all
// still run when the database is dropped: none writes into the removed folder, nor into a new
// database of the same name.
TEST_F(ThreadsTest, DropWhileJobsRunLeavesNothingBehind) {
    env.set("ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "1");
    log::ScopedCapture cap;
    auto engine = boot_rebuilding("delta", cap);
    ASSERT_TRUE(engine);
    std::weak_ptr<Database> dropped = engine->registry().find("delta");
    std::weak_ptr<hnsw::HnswCompactor> compactor = dropped.lock()->ann->compactor();
    EXPECT_TRUE(dropped.lock()->ann->compaction_running());
    ASSERT_TRUE(engine->drop_database("delta"));
    const fs::Path folder = options.data_dir / "delta";
    EXPECT_FALSE(fs::path_exists(folder));
    // The rebuild ends at its next record instead of running to the end (the completion is
    // never logged, below).
    EXPECT_TRUE(eventually([] { return threads_named("tavix-hnsw-rebu") == 0u; }, kPatience));
    // Every job of the dropped database is over: the compaction task let go of its compactor,
    // the maintenance thread woke to find the database gone and ended, and nothing holds it.
    EXPECT_TRUE(eventually(
        [&] { return compactor.expired() && dropped.expired() && threads_named("tavix-index-mai") == 1u; }, kPatience));
    EXPECT_FALSE(fs::path_exists(folder));
    EXPECT_FALSE(logged_for(cap, "deferred HNSW VectorBlob rebuild completed (resumable, non-blocking)", "delta"));

    ASSERT_TRUE(engine->create_database("delta"));
    {
        const auto created = engine->registry().find("delta");
        EXPECT_TRUE(eventually([&] { return created->maintenance_ticks.load() >= 1u; }, kPatience));
    }
    engine.reset();
    // A tick under way holds the new database past the reset; no two of them share the folder.
    ASSERT_TRUE(eventually([] { return threads_named("tavix-index-mai") == 0u; }, kPatience));
    auto reopened = open("delta");
    EXPECT_EQ(reopened->recovery.live_records, 0u);
    EXPECT_EQ(reopened->ann->hnsw()->len(), 0u);
    EXPECT_FALSE(fs::path_exists(folder / "indexes" / "structural-repair.progress"));
}

// The engine ends while the vector rebuild (slowed by its pauses as above) still holds its
// database: the folder is the next engine's to open, or anyone's to remove, so the job writes
// nothing more into it and stops at its next record instead of completing.
TEST_F(ThreadsTest, EngineEndWhileJobsRunLeavesNothingBehind) {
    log::ScopedCapture cap;
    auto engine = boot_rebuilding("delta", cap);
    ASSERT_TRUE(engine);
    std::weak_ptr<Database> ended = engine->registry().find("delta");
    engine.reset();
    // Every write the rebuild's thread makes from here on.
    std::atomic<int> stale_writes{0};
    orvanel::testing::ScopedFault faults;
    for (fs::Op op : {fs::Op::Write, fs::Op::Sync, fs::Op::Rename, fs::Op::Truncate, fs::Op::Allocate, fs::Op::Remove,
                      fs::Op::Mkdir}) {
        faults.add({op, "", 0, 0, -1, [&] {
                        if (rt::current_thread_name().starts_with(kHnswRebuildThread)) ++stale_writes;
                    }});
    }
    EXPECT_TRUE(eventually([&] { return threads_named("tavix-hnsw-rebu") == 0u && ended.expired(); }, kPatience));
    EXPECT_EQ(stale_writes.load(), 0);
    EXPECT_FALSE(logged_for(cap, "deferred HNSW VectorBlob rebuild completed (resumable, non-blocking)", "delta"));
}

// With no maintenance tick at all the dirty-page trigger alone writes pages back: dirty pages
// never pile up past the cache's capacity however long the writes go on. The trigger's pass
// runs on the runtime beside the writer, which nothing makes wait for it: once the trigger has
// fired the writer waits for the pass, so a starved runtime thread on a loaded machine is not
// mistaken for a trigger that never fired. Pages dirtied while a pass runs ask for no second
// pass until the next write, so the wait goes on writing, one small record at a time.
TEST_F(ThreadsTest, DirtyPagesStayBoundedWithoutMaintenance) {
    env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
    options.page_cache_bytes = 0;  // the smallest cache: 64 pages
    auto engine = boot();
    const auto db = engine->registry().find("default");
    const size_t capacity = 64;
    const uint64_t rss_before = status_kib("VmRSS");
    size_t most_dirty = 0;
    for (int batch = 0; batch < 80; ++batch) {
        std::vector<RecordInput> records(64);
        for (auto& r : records) {
            r.header.kind = RecordKind::Node;
            r.body.assign(16 * 1024, static_cast<uint8_t>(batch));
        }
        ASSERT_TRUE(engine->bulk_insert(std::move(records)));
        const auto& pages = db->records->page_manager();
        most_dirty = std::max(most_dirty, pages->dirty_pages());
        if (pages->dirty_pages_at_capacity()) {
            ASSERT_TRUE(eventually(
                [&] {
                    if (!pages->dirty_pages_at_capacity()) return true;
                    std::vector<RecordInput> one(1);
                    one[0].header.kind = RecordKind::Node;
                    one[0].body.assign(16, static_cast<uint8_t>(batch));
                    EXPECT_TRUE(engine->bulk_insert(std::move(one)));
                    return false;
                },
                kPatience))
                << "batch " << batch;
        }
    }
    const uint64_t rss_growth_kib = status_kib("VmRSS") - std::min(rss_before, status_kib("VmRSS"));
    // 80 MiB (1280 pages) written through a 4 MiB cache.
    EXPECT_LT(most_dirty, 4 * capacity);
    std::cout << "[ report ] 80 MiB written: most dirty pages " << most_dirty << " of " << capacity
              << ", resident growth " << rss_growth_kib / 1024 << " MiB\n";
#ifndef ORVANEL_ADDRESS_SANITIZER  // the sanitizer's quarantine of freed memory inflates the resident size
    EXPECT_LT(rss_growth_kib, 48u * 1024);
#endif
}

TEST_F(ThreadsTest, AFailedRepairSpawnIsLoggedAndLeavesNoDoneMarker) {
    {
        auto db = open("zeta");
        testing::write_uuid_node(*db, "u1", "red");
    }
    ASSERT_TRUE(fs::remove_file(options.data_dir / "zeta" / "indexes" / "property_idx.manifest"));
    env.set("PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0");
    const fs::Path done = options.data_dir / "zeta" / "indexes" / "structural-repair.done";
    std::ofstream(done) << "wal_high_water=0\n";  // left by an earlier run
    rt::thread_faults::add("tavix-structural-rebuild-zeta", EAGAIN);
    log::ScopedCapture cap;
    auto engine = boot();
    rt::thread_faults::clear();
    EXPECT_TRUE(logged_for(cap,
                           "could not spawn deferred structural repair; run with PENDRAKE_STRUCTURAL_REBUILD_ON_OPEN=1 "
                           "or reindex to rebuild manifests",
                           "zeta"));
    EXPECT_FALSE(fs::path_exists(done));
    EXPECT_TRUE(engine->registry().find("zeta"));
}

// The jobs hold their database; the engine is gone and the process ends while they run.
TEST_F(ThreadsTest, ProcessExitsCleanlyWithJobsRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            make_vector_database("epsilon", 40);
            env.set("ORVANEL_HNSW_REBUILD_YIELD_EVERY", "1");
            env.set("ORVANEL_HNSW_REBUILD_YIELD_MS", "500");
            log::ScopedCapture cap;
            auto engine = boot();
            // The rebuild has begun its records (40 of them, half a second apart, so it still
            // runs however slow the machine) when the engine goes.
            if (!eventually(
                    [&] {
                        return logged_for(
                            cap, "deferred HNSW recovery found no usable node-log; rebuilding from VectorBlobs",
                            "epsilon");
                    },
                    kPatience))
                std::exit(4);
            // The job names its thread once it runs, which a loaded machine may not have let it do yet.
            if (!eventually([] { return threads_named("tavix-hnsw-rebu") == 1; }, kPatience)) std::exit(3);
            // The job stops at its next record once the engine has ended, half a second away.
            engine.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanel::engine

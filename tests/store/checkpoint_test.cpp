// The record-index checkpoint: file layout (checked by an independent reader), failures, the
// dirty-page trigger, and its ordering against concurrent writers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/log.h"
#include "store/high_water.h"
#include "store/snapshot.h"
#include "store_fixture.h"
#include "support/held_sync.h"
#include "support/scoped_fault.h"

namespace orvanel::store {
namespace {

using orvanel::testing::run_command;
using testing::body;
using testing::header;
using testing::log_records;
using testing::read_all;
using testing::StoreDir;

constexpr const char* kWriteFailed = "record-index snapshot write failed; next boot will replay WAL";

TEST(RecordCheckpoint, EmptyIndexWritesTheBareHeader) {
    StoreDir dir;
    auto s = dir.open().store;
    ASSERT_TRUE(s->checkpoint());
    auto bytes = read_all(dir.snapshot());
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "XDIR");
    EXPECT_EQ(get_u32(bytes, 4), 1u);
    EXPECT_EQ(get_u64(bytes, 8), 0u);
    EXPECT_EQ(get_u64(bytes, 16), 0u);
    EXPECT_EQ(get_u32(bytes, 24), crc32(std::span(bytes).first(24)));
    EXPECT_FALSE(std::filesystem::exists(dir.wal() / "record_index.snapshot.tmp"));
}

TEST(RecordCheckpoint, PythonReadsTheSnapshot) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    StoreDir dir;
    auto s = dir.open().store;
    RecordHeader h = header(RecordKind::Edge);
    h.valid_at = -77;
    h.invalid_at = 123456789;
    h.episode_id = 0xDEADBEEF;
    h.schema_ver = 65535;
    h.flags = kFlagEdge;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->create(header(RecordKind::Node), body(10 + i, 1), "engine"));
    Rid e = s->create(h, body(5, 2), "engine").value();
    ASSERT_TRUE(s->update(header(RecordKind::Node, Rid::make(1, 0).raw()), body(3, 3), "engine"));
    ASSERT_TRUE(s->delete_record(Rid::make(1, 42), "engine"));
    Rid v = s->create(header(RecordKind::VectorBlob), body(64, 4), "engine").value();
    (void)e;
    (void)v;
    ASSERT_TRUE(s->checkpoint());

    std::ostringstream want;
    auto view = s->record_index().read();
    std::vector<std::pair<uint64_t, RecordIndexEntry>> entries(view->begin(), view->end());
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    want << "snapshot " << wal_high_water(dir.wal()).value() << " " << entries.size() << "\n";
    for (const auto& [id, x] : entries)
        want << "entry " << id << " " << x.location.bucket() << " " << x.location.position() << " " << x.header.valid_at
             << " " << x.header.invalid_at << " " << x.header.episode_id << " " << x.header.schema_ver << " "
             << int(to_byte(x.header.kind)) << " " << int(x.header.flags) << " " << x.frame_len << "\n";
    std::string out = run_command("/usr/bin/python3 " + std::string(src) + "/tests/store/read_snapshot.py " +
                                  dir.snapshot().string() + " 2>&1");
    EXPECT_EQ(out, want.str());
}

// The entries are read back and written a chunk at a time: across several chunks the file holds
// what one encoding of the whole index in id order holds.
TEST(RecordCheckpoint, ASnapshotWrittenInChunksIsTheWholeIndexInIdOrder) {
    StoreDir dir;
    auto s = dir.open().store;
    for (int b = 0; b < 4; ++b) {
        std::vector<RawRecord> batch(10'000, RawRecord{header(RecordKind::Node), body(8, static_cast<uint8_t>(b))});
        ASSERT_TRUE(s->write_batch(batch, "engine", 0));
    }
    ASSERT_TRUE(s->delete_record(Rid::make(1, 0), "engine"));
    ASSERT_TRUE(s->checkpoint());

    auto view = s->record_index().read();
    std::vector<SnapshotEntry> entries;
    for (const auto& [id, e] : view.map()) entries.push_back({id, e});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(entries.size(), 40'000u);
    EXPECT_EQ(read_all(dir.snapshot()), encode_record_index_snapshot(wal_high_water(dir.wal()).value(), entries));
}

TEST(RecordCheckpoint, FailedRenameWarnsAndKeepsTheOldSnapshot) {
    StoreDir dir;
    auto s = dir.open().store;
    ASSERT_TRUE(s->create(header(RecordKind::Node), body(4, 1), "engine"));
    ASSERT_TRUE(s->checkpoint());
    const auto old = read_all(dir.snapshot());
    ASSERT_TRUE(s->create(header(RecordKind::Node), body(4, 2), "engine"));

    log::ScopedCapture capture;
    auto r = [&] {
        orvanel::testing::ScopedFault fault({{fs::Op::Rename, "record_index.snapshot", EIO}});
        return s->checkpoint();
    }();
    EXPECT_TRUE(r);
    auto warned = capture.find(kWriteFailed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].field("error")->find("Input/output error"), std::string::npos);
    EXPECT_EQ(read_all(dir.snapshot()), old);
    EXPECT_EQ(read_all(dir.wal() / "record_index.snapshot.tmp").size(), old.size() + 48);
    // The pages were flushed all the same: the stale snapshot plus the tail still opens whole.
    s.reset();
    EXPECT_EQ(dir.open().store->all_rids().size(), 2u);
}

TEST(RecordCheckpoint, PageFlushFailureIsReturnedAndWritesNoSnapshot) {
    StoreDir dir;
    auto s = dir.open().store;
    ASSERT_TRUE(s->create(header(RecordKind::Node), body(4, 1), "engine"));
    auto r = [&] {
        orvanel::testing::ScopedFault fault({{fs::Op::Sync, ".bucket", EIO, 0, -1}});
        return s->checkpoint();
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::FsyncFailed);
    EXPECT_FALSE(std::filesystem::exists(dir.snapshot()));
}

// A scheduler that keeps the tasks it is given until the test runs them on a thread.
struct HeldTasks {
    std::mutex mu;
    std::deque<rt::Task> tasks;
    int scheduled = 0;
    rt::Scheduler scheduler() {
        return [this](rt::Task t) {
            std::lock_guard lock(mu);
            tasks.push_back(std::move(t));
            ++scheduled;
            return true;
        };
    }
    void run_all_on_a_thread() {
        std::deque<rt::Task> now;
        {
            std::lock_guard lock(mu);
            now.swap(tasks);
        }
        std::thread([&] {
            for (auto& t : now) t();
        }).join();
    }
};

// Dirty pages are never evicted: once they fill the cache, a checkpoint is asked for (one at a
// time, off the writer's thread), and it brings the dirty count back down.
TEST(RecordCheckpoint, DirtyPagesAtCapacityTriggerOneCheckpoint) {
    StoreDir dir;
    HeldTasks held;
    RecordStoreOptions options;
    options.scheduler = held.scheduler();
    auto s = dir.open(0, std::move(options)).store;  // the 64-page floor
    auto& pages = *s->page_manager();
    ASSERT_EQ(pages.cache().capacity(), 64u);

    // 16 records of 60 KiB dirty about 15 pages per batch.
    std::vector<RawRecord> batch(16, RawRecord{header(RecordKind::Node), body(60 << 10, 1)});
    int batches = 0;
    while (!pages.dirty_pages_at_capacity()) {
        EXPECT_EQ(held.scheduled, 0);
        ASSERT_TRUE(s->write_batch(batch, "engine", 0));
        ++batches;
    }
    EXPECT_EQ(held.scheduled, 1);
    // While it is pending, more writes ask for nothing more.
    ASSERT_TRUE(s->write_batch(batch, "engine", 0));
    ASSERT_TRUE(s->create(header(RecordKind::Node), body(10, 2), "engine"));
    EXPECT_EQ(held.scheduled, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.snapshot()));

    held.run_all_on_a_thread();
    EXPECT_EQ(pages.dirty_pages(), 0u);
    ASSERT_TRUE(std::filesystem::exists(dir.snapshot()));
    EXPECT_EQ(get_u64(read_all(dir.snapshot()), 16), s->all_rids().size());

    // Done: the next time the cache fills, a new one is asked for.
    while (!pages.dirty_pages_at_capacity()) ASSERT_TRUE(s->write_batch(batch, "engine", 0));
    EXPECT_EQ(held.scheduled, 2);
    s.reset();
    held.run_all_on_a_thread();  // the store is gone: the task does nothing
}

TEST(RecordCheckpoint, NoSchedulerNoTrigger) {
    StoreDir dir;
    auto s = dir.open(0).store;
    std::vector<RawRecord> batch(16, RawRecord{header(RecordKind::Node), body(60 << 10, 1)});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->write_batch(batch, "engine", 0));
    EXPECT_GE(s->page_manager()->dirty_pages(), 64u);
    EXPECT_FALSE(std::filesystem::exists(dir.snapshot()));
}

// A long load whose pages fit the cache still checkpoints as it goes, by the bytes it logs: a
// crash after it replays only the log written since the last snapshot.
TEST(RecordCheckpoint, LoggedBytesTriggerACheckpointAndBoundTheReplayAfterACrash) {
    StoreDir dir;
    HeldTasks held;
    RecordStoreOptions options;
    options.scheduler = held.scheduler();
    options.checkpoint_log_bytes = 256 << 10;
    int after_checkpoint = 0;  // what the owner runs beside it
    options.after_checkpoint = [&] { ++after_checkpoint; };
    std::vector<RawRecord> batch(8, RawRecord{header(RecordKind::Node), body(4 << 10, 1)});  // ~32 KiB logged
    std::vector<Rid> ids;
    {
        auto s = dir.open(64 << 20, std::move(options)).store;  // dirty pages never fill this cache
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(s->write_batch(batch, "engine", 0));
        EXPECT_EQ(held.scheduled, 0);
        for (int i = 0; held.scheduled == 0; ++i) {
            ASSERT_LT(i, 4);
            ASSERT_TRUE(s->write_batch(batch, "engine", 0));
        }
        EXPECT_FALSE(s->page_manager()->dirty_pages_at_capacity());
        held.run_all_on_a_thread();
        ASSERT_TRUE(std::filesystem::exists(dir.snapshot()));
        EXPECT_EQ(after_checkpoint, 1);
        // The count starts again from the checkpoint: the next batches ask for nothing more.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->write_batch(batch, "engine", 0));
        EXPECT_EQ(held.scheduled, 1);
        ids = s->all_rids();
    }  // a crash: the dirty pages of the last batches are never written back
    const uint64_t covered = get_u64(read_all(dir.snapshot()), 8);
    log::ScopedCapture capture;
    auto s = dir.open().store;
    auto tail = capture.find("record-index snapshot recovered; replaying WAL tail");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].field("tail_from"), std::to_string(covered));
    EXPECT_LT(std::stoull(tail[0].field("tail_bytes").value_or("0")), uint64_t{256} << 10);
    EXPECT_TRUE(tail[0].field("tail_bytes"));
    EXPECT_EQ(s->all_rids().size(), ids.size());
    for (Rid id : ids) {
        auto got = s->read(id);
        ASSERT_TRUE(got && *got) << id.to_string();
        EXPECT_EQ((*got)->body, body(4 << 10, 1));
    }
}

// Writers and checkpoints at once, then a crash (the store dropped with its dirty pages
// unwritten) and a reopen from the last snapshot and the log: every acknowledged write reads
// back, and every snapshot recorded a position at a record boundary.
TEST(RecordCheckpoint, ConcurrentWritersNeverOutrunTheSnapshot) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StoreDir dir;
        struct Acked {
            Rid id;
            uint8_t seed;
            size_t len;
        };
        constexpr int kWriters = 4;
        std::vector<std::vector<Acked>> acked(kWriters);
        std::vector<uint64_t> recorded;
        {
            auto s = dir.open().store;
            std::atomic<bool> stop{false};
            std::vector<std::thread> writers;
            for (int w = 0; w < kWriters; ++w)
                writers.emplace_back([&, w] {
                    for (int i = 0; !stop; ++i) {
                        uint8_t seed = static_cast<uint8_t>(w * 50 + i);
                        size_t len = 100 + (i * 977) % 3000;
                        auto r = s->create(header(RecordKind::Node), body(len, seed), "engine");
                        ASSERT_TRUE(r);
                        acked[w].push_back({*r, seed, len});
                        if (i % 3 == 2) {  // and an update of an earlier one
                            auto& prev = acked[w][acked[w].size() / 2];
                            prev.seed = static_cast<uint8_t>(prev.seed + 1);
                            ASSERT_TRUE(s->update(header(RecordKind::Node, prev.id.raw()), body(prev.len, prev.seed),
                                                  "engine"));
                        }
                    }
                });
            for (int c = 0; c < 8; ++c) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_TRUE(s->checkpoint());
                recorded.push_back(get_u64(read_all(dir.snapshot()), 8));
            }
            stop = true;
            for (auto& t : writers) t.join();
        }
        std::set<uint64_t> boundaries;
        for (const auto& rec : log_records(dir.wal())) boundaries.insert(rec.position);
        boundaries.insert(wal_high_water(dir.wal()).value());
        for (uint64_t h : recorded) EXPECT_TRUE(boundaries.count(h)) << h;

        auto s = dir.open().store;
        size_t n = 0;
        for (const auto& list : acked)
            for (const auto& a : list) {
                auto got = s->read(a.id);
                ASSERT_TRUE(got && *got) << a.id.to_string();
                EXPECT_EQ((*got)->body, body(a.len, a.seed)) << a.id.to_string();
                ++n;
            }
        EXPECT_EQ(s->all_rids().size(), n);
    }
}

// Writers sharing a sync hold the gate until it covers them: a checkpoint that comes while
// their sync is in flight waits for the whole group, and its snapshot then covers the log.
TEST(RecordCheckpoint, WaitsForAGroupOfWritersInFlight) {
    StoreDir dir;
    std::vector<Rid> ids(3);
    {
        auto s = dir.open().store;
        ASSERT_TRUE(s->create(header(RecordKind::Node), body(10, 1), "engine"));
        orvanel::testing::HeldSync held("000001.wal");
        std::vector<std::thread> threads;
        auto create = [&](int i) {
            threads.emplace_back(
                [&, i] { ids[i] = s->create(header(RecordKind::Node), body(20, 2 + i), "engine").value(); });
        };
        create(0);
        held.wait_entered();
        create(1);
        create(2);
        EXPECT_TRUE(orvanel::testing::eventually([&] { return s->wal()->group_stats().waiting == 2; }));
        threads.emplace_back([&] { ASSERT_TRUE(s->checkpoint()); });
        EXPECT_TRUE(orvanel::testing::eventually([&] { return s->gate().exclusive_waiting(); }));
        EXPECT_FALSE(fs::path_exists(dir.snapshot()));
        held.release();
        for (auto& t : threads) t.join();
        EXPECT_EQ(get_u64(read_all(dir.snapshot()), 8), wal_high_water(dir.wal()).value());
        fs::faults::clear();
    }
    log::ScopedCapture capture;
    auto s = dir.open().store;
    EXPECT_EQ(capture.find("record-index snapshot recovered; skipping WAL replay").size(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->read(ids[i]).value()->body, body(20, static_cast<uint8_t>(2 + i)));
}

}  // namespace
}  // namespace orvanel::store

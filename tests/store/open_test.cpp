// Opening the store: new database, snapshot only, snapshot plus tail, full replay, and every
// way a snapshot can be unusable; the WAL high-water.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/log.h"
#include "store/high_water.h"
#include "store/snapshot.h"
#include "store_fixture.h"
#include "support/scoped_fault.h"
#include "wal/wal.h"

namespace orvanel::store {
namespace {

using testing::body;
using testing::header;
using testing::log_records;
using testing::read_all;
using testing::StoreDir;
using testing::write_all;

constexpr const char* kDeferred =
    "record-index snapshot refresh deferred until after startup; structural graph is ready without blocking on "
    "mmap msync";
constexpr const char* kSkip = "record-index snapshot recovered; skipping WAL replay";
constexpr const char* kStale = "record-index snapshot is stale; replaying WAL tail";
constexpr const char* kTail = "record-index snapshot recovered; replaying WAL tail";
constexpr const char* kFailed = "record-index snapshot could not be recovered; replaying full WAL";

std::vector<std::string> messages(const log::ScopedCapture& c) {
    std::vector<std::string> out;
    for (const auto& e : c.events())
        if (e.target == "orvanel_grpc::real_engine::wal") out.push_back(e.message);
    return out;
}

// A database with records a (updated), b (deleted) and c, checkpointed.
struct Populated {
    StoreDir dir;
    Rid a, b, c;
    Populated() {
        auto s = dir.open().store;
        a = s->create(header(RecordKind::Node), body(10, 1), "engine").value();
        b = s->create(header(RecordKind::Edge), body(20, 2), "engine").value();
        c = s->create(header(RecordKind::Episode), body(30, 3), "engine").value();
        EXPECT_TRUE(s->update(header(RecordKind::Node, a.raw()), body(15, 4), "engine"));
        EXPECT_TRUE(s->delete_record(b, "engine"));
        EXPECT_TRUE(s->checkpoint());
    }
    void expect_records(WalBackedRecordStore& s) const {
        EXPECT_EQ(s.read(a).value()->body, body(15, 4));
        EXPECT_FALSE(s.read(b).value());
        EXPECT_EQ(s.read(c).value()->body, body(30, 3));
        EXPECT_EQ(s.all_rids().size(), 3u);
    }
};

TEST(RecordStoreOpen, NewDatabase) {
    StoreDir dir;
    log::ScopedCapture capture;
    auto opened = dir.open();
    EXPECT_TRUE(opened.refresh_pending);
    EXPECT_EQ(messages(capture), std::vector<std::string>{kDeferred});
    EXPECT_EQ(std::filesystem::file_size(dir.wal() / "000001.wal"), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.paged()));
    EXPECT_FALSE(std::filesystem::exists(dir.snapshot()));
    // The first create of a fresh store lands at position 0 of its bucket.
    EXPECT_EQ(opened.store->create(header(RecordKind::Node), body(1, 1), "engine").value(), Rid::make(1, 0));
}

TEST(RecordStoreOpen, SnapshotMatchingTheLogSkipsReplay) {
    Populated p;
    log::ScopedCapture capture;
    auto opened = p.dir.open();
    EXPECT_FALSE(opened.refresh_pending);
    EXPECT_EQ(messages(capture), std::vector<std::string>{kSkip});
    EXPECT_EQ(capture.find(kSkip)[0].field("entries"), "3");
    p.expect_records(*opened.store);
    // Cursors resume past the snapshot's frames.
    Rid d = opened.store->create(header(RecordKind::Node), body(1, 9), "engine").value();
    EXPECT_EQ(d, Rid::make(1, 42 + 47));
}

TEST(RecordStoreOpen, StaleSnapshotReplaysTheTail) {
    Populated p;
    Rid d, e;
    const uint64_t s = wal_high_water(p.dir.wal()).value();
    {
        auto st = p.dir.open().store;
        d = st->create(header(RecordKind::Node), body(5, 5), "engine").value();
        e = st->create(header(RecordKind::VectorBlob), body(6, 6), "engine").value();
        ASSERT_TRUE(st->update(header(RecordKind::Episode, p.c.raw()), body(7, 7), "engine"));
    }
    const uint64_t o = wal_high_water(p.dir.wal()).value();
    EXPECT_EQ(o - s, 3 * (56 + 24 + 12 + 32) + 5 + 6 + 7);

    log::ScopedCapture capture;
    auto opened = p.dir.open();
    EXPECT_TRUE(opened.refresh_pending);
    EXPECT_EQ(messages(capture), (std::vector<std::string>{kStale, kTail, kDeferred}));
    auto stale = capture.find(kStale)[0];
    EXPECT_EQ(stale.field("snapshot"), std::to_string(s));
    EXPECT_EQ(stale.field("observed"), std::to_string(o));
    auto tail = capture.find(kTail)[0];
    EXPECT_EQ(tail.field("entries"), "3");
    EXPECT_EQ(tail.field("tail_from"), std::to_string(s));
    EXPECT_EQ(tail.field("tail_bytes"), std::to_string(o - s));
    auto& st = *opened.store;
    EXPECT_EQ(st.read(d).value()->body, body(5, 5));
    EXPECT_EQ(st.read(e).value()->body, body(6, 6));
    EXPECT_EQ(st.read(p.c).value()->body, body(7, 7));
    EXPECT_EQ(st.read(p.a).value()->body, body(15, 4));
    EXPECT_EQ(st.all_rids().size(), 5u);
}

// Rewrites the snapshot's high-water field (and its CRC) to `h`.
void set_snapshot_high_water(const fs::Path& path, uint64_t h) {
    auto bytes = read_all(path);
    store_le<uint64_t>(bytes.data() + 8, h);
    store_le<uint32_t>(bytes.data() + bytes.size() - 4, crc32(std::span(bytes).first(bytes.size() - 4)));
    write_all(path, bytes);
}

// The checkpoint takes its position with every write below it synced, so a log that ends before
// the snapshot's position has lost acknowledged writes (a delete among them, here b's): a replay
// of what is left would serve them undone. The open fails naming the snapshot and the log's last
// segment, and leaves every file as it is.
TEST(RecordStoreOpen, SnapshotPastTheLogFailsTheOpen) {
    struct Case {
        const char* name;
        std::function<void(const Populated&, const std::vector<uint8_t>& older)> damage;
    };
    const auto segment = [](const Populated& p) { return p.dir.wal() / "000001.wal"; };
    const Case cases[] = {
        {"last segment cut to half",
         [&](const Populated& p, const auto&) {
             const uint64_t o = wal_high_water(p.dir.wal()).value();
             ASSERT_TRUE(fs::File::open(segment(p), fs::OpenMode::ReadWrite).value().truncate(o / 2));
         }},
        {"last segment cut to a record boundary",
         [&](const Populated& p, const auto&) {
             const auto recs = log_records(p.dir.wal());
             ASSERT_TRUE(fs::File::open(segment(p), fs::OpenMode::ReadWrite).value().truncate(recs[4].position));
         }},
        {"last segment replaced by an older copy",
         [&](const Populated& p, const auto& older) { write_all(segment(p), older); }},
        {"snapshot position raised past the log",
         [](const Populated& p, const auto&) {
             set_snapshot_high_water(p.dir.snapshot(), wal_high_water(p.dir.wal()).value() + 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Populated p;
        // The log as it stood after the first three writes.
        const auto recs = log_records(p.dir.wal());
        auto older = read_all(segment(p));
        older.resize(recs[3].position);
        c.damage(p, older);
        const auto log_before = read_all(segment(p));
        const auto snapshot_before = read_all(p.dir.snapshot());

        log::ScopedCapture capture;
        auto opened = open_record_store(p.dir.wal(), p.dir.paged(), 16 << 20);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), EngineError::Kind::Wal);
        const std::string text = opened.error().text();
        EXPECT_NE(text.find(p.dir.snapshot().string()), std::string::npos) << text;
        EXPECT_NE(text.find(segment(p).string()), std::string::npos) << text;
        EXPECT_EQ(read_all(segment(p)), log_before) << "nothing is cut";
        EXPECT_EQ(read_all(p.dir.snapshot()), snapshot_before);
        EXPECT_TRUE(capture.find(kDeferred).empty());
    }
}

// A segment lost from the middle of the log is named as such, ahead of the snapshot that the
// shorter log no longer reaches.
TEST(RecordStoreOpen, AMiddleSegmentLostFailsTheOpenNamingIt) {
    for (const bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "emptied" : "deleted");
        StoreDir dir;
        RecordStoreOptions options;
        options.wal.rotate_at_bytes = 1;  // one record per segment
        {
            auto s = dir.open(16 << 20, options).store;
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->create(header(RecordKind::Node), body(10, i), "engine"));
            ASSERT_TRUE(s->checkpoint());
        }
        const fs::Path middle = dir.wal() / "000002.wal";
        if (emptied)
            ASSERT_TRUE(fs::File::open(middle, fs::OpenMode::ReadWrite).value().truncate(0));
        else
            ASSERT_TRUE(fs::remove_file(middle));
        auto opened = open_record_store(dir.wal(), dir.paged(), 16 << 20, options);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), EngineError::Kind::Wal);
        EXPECT_NE(opened.error().text().find("segment " + middle.string() + " is"), std::string::npos)
            << opened.error().text();
    }
}

// A snapshot position that is not a record boundary: a tail replay there would find no
// record and cut the log, dropping the records after it. The open replays everything instead.
TEST(RecordStoreOpen, TailStartInsideARecordFallsBackToFullReplay) {
    Populated p;
    auto recs = log_records(p.dir.wal());
    ASSERT_EQ(recs.size(), 5u);
    const uint64_t o = wal_high_water(p.dir.wal()).value();
    set_snapshot_high_water(p.dir.snapshot(), recs[4].position + 10);  // inside the last record

    log::ScopedCapture capture;
    auto opened = p.dir.open();
    EXPECT_TRUE(opened.refresh_pending);
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{
                  "record-index snapshot position is not at a readable WAL record; replaying full WAL", kDeferred}));
    EXPECT_EQ(wal_high_water(p.dir.wal()).value(), o);  // nothing cut
    p.expect_records(*opened.store);
}

// Opens a damaged `p` and expects the whole log replayed after the warning whose error begins with
// `error`, and every record back.
void expect_full_replay(const Populated& p, const std::string& error) {
    log::ScopedCapture capture;
    auto opened = p.dir.open();
    EXPECT_TRUE(opened.refresh_pending);
    EXPECT_EQ(messages(capture), (std::vector<std::string>{kFailed, kDeferred}));
    auto warned = capture.find(kFailed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].field("error")->starts_with(error)) << *warned[0].field("error");
    p.expect_records(*opened.store);
}

TEST(RecordStoreOpen, UnusableSnapshotsReplayTheWholeLog) {
    struct Case {
        std::string name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string error;
    };
    auto recrc = [](std::vector<uint8_t>& b) {
        store_le<uint32_t>(b.data() + b.size() - 4, crc32(std::span(b).first(b.size() - 4)));
    };
    const std::vector<Case> cases = {
        {"too short", [](auto& b) { b.resize(27); }, "codec: record-index snapshot too short: 27 bytes"},
        {"bad magic", [](auto& b) { std::memcpy(b.data(), "ABCD", 4); },
         "codec: record-index snapshot bad magic: 44434241"},
        {"version", [](auto& b) { b[4] = 2; }, "codec: record-index snapshot schema mismatch: snapshot=2 current=1"},
        {"length", [](auto& b) { b.push_back(0); },
         "codec: record-index snapshot length mismatch: have 173 expected 172"},
        {"huge count", [](auto& b) { store_le<uint64_t>(b.data() + 16, UINT64_MAX); },
         "codec: record-index snapshot length mismatch: have 172 expected 885443715538058477548"},
        {"crc", [](auto& b) { b[30] ^= 1; }, "codec: record-index snapshot crc mismatch: stored="},
        {"kind",
         [&](auto& b) {
             b[24 + 38] = 7;
             recrc(b);
         },
         "codec: bad kind 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Populated p;
        auto bytes = read_all(p.dir.snapshot());
        ASSERT_EQ(bytes.size(), 28u + 3 * 48);
        c.damage(bytes);
        write_all(p.dir.snapshot(), bytes);
        expect_full_replay(p, c.error);
    }
}

// A bucket file cut short or lost after a checkpoint: the snapshot names frames the file no longer
// holds, and the log still has every one of them.
TEST(RecordStoreOpen, SnapshotNamingFramesABucketLostReplaysTheWholeLog) {
    const fs::Path node_bucket = "data.1.65536.v1.bucket";
    const std::vector<std::pair<std::string, std::function<void(const fs::Path&)>>> cases = {
        {"emptied", [](const fs::Path& f) { std::filesystem::resize_file(f, 0); }},
        {"removed", [](const fs::Path& f) { std::filesystem::remove(f); }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        Populated p;
        damage(p.dir.paged() / node_bucket);
        expect_full_replay(p, "codec: record-index snapshot names bytes up to 89 of " +
                                  (p.dir.paged() / node_bucket).string() + ", which holds 0");
    }
}

TEST(RecordStoreOpen, SnapshotAboveTheCapIsRefused) {
    Populated p;
    ASSERT_EQ(::truncate(p.dir.snapshot().c_str(), kSnapshotSizeCap + 1), 0);  // sparse: costs no disk
    log::ScopedCapture capture;
    auto opened = p.dir.open();
    auto warned = capture.find(kFailed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"),
              "codec: file " + p.dir.snapshot().string() + " too large: 1073741825 bytes > cap 1073741824");
    p.expect_records(*opened.store);
}

// A transaction whose middle delta does not decode: the others are applied, silently.
TEST(RecordStoreOpen, UndecodableDeltaIsSkipped) {
    StoreDir dir;
    {
        auto wal = wal::Wal::open(dir.wal()).value();
        wal::WalTransaction tx(0, wal::kOpUpdate, "engine");
        RecordHeader h1 = header(RecordKind::Node, Rid::make(1, 0).raw());
        RecordHeader h3 = header(RecordKind::Edge, Rid::make(2, 100).raw());
        auto f1 = encode_record_frame(h1, body(8, 1));
        auto f3 = encode_record_frame(h3, body(9, 3));
        ASSERT_TRUE(tx.stage_delta(Rid::make(1, 0).raw(), 0, 40, f1));
        ASSERT_TRUE(tx.stage_delta(Rid::make(1, 40).raw(), 0, 10, body(10, 2)));
        ASSERT_TRUE(tx.stage_delta(Rid::make(2, 100).raw(), 0, 41, f3));
        ASSERT_TRUE(wal->commit(std::move(tx)));
    }
    log::ScopedCapture capture;
    auto opened = dir.open();
    EXPECT_EQ(messages(capture), std::vector<std::string>{kDeferred});
    auto& s = *opened.store;
    EXPECT_EQ(s.all_rids().size(), 2u);
    EXPECT_EQ(s.read(Rid::make(1, 0)).value()->body, body(8, 1));
    EXPECT_EQ(s.read(Rid::make(2, 100)).value()->body, body(9, 3));
    // Cursors resume past the replayed frames.
    EXPECT_EQ(s.page_manager()->append_cursor(1), 40u);
    EXPECT_EQ(s.page_manager()->append_cursor(2), 141u);
}

// The files a replay reads: a copy an operator left beside them counts for nothing.
TEST(WalHighWater, CountsTheSegmentsOnly) {
    orvanel::testing::TempDir dir;
    EXPECT_EQ(wal_high_water(dir / "missing").value(), 0u);
    write_all(dir / "000001.wal", std::vector<uint8_t>(100));
    write_all(dir / "000002.wal", std::vector<uint8_t>(50));
    write_all(dir / "backup.wal", std::vector<uint8_t>(37));
    write_all(dir / "000001 (copy).wal", std::vector<uint8_t>(4100));
    write_all(dir / "x.WAL", std::vector<uint8_t>(7));
    write_all(dir / ".wal", std::vector<uint8_t>(7));
    write_all(dir / "record_index.snapshot", std::vector<uint8_t>(7));
    std::filesystem::create_directory(dir / "x.wal");
    std::filesystem::create_symlink(dir / "000001.wal", dir / "link.wal");
    EXPECT_EQ(wal_high_water(dir.path()).value(), 150u);
    auto r = [&] {
        orvanel::testing::ScopedFault fault({{fs::Op::List, dir.path().string(), EIO}});
        return wal_high_water(dir.path());
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
}

}  // namespace
}  // namespace orvanel::store

// Property index persistence: indexing written records, manifest and snapshot writes, recovery
// from snapshot plus tail or from the whole log, the open's answers, and what a refused open
// or a failed append leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "index/index_file.h"
#include "index/property_hash.h"
#include "index/property_index.h"
#include "index/property_record.h"
#include "index_fixture.h"
#include "page/buckets.h"

namespace orvanel::index {
namespace {

const env::MapEnvironment kNoPropertyEnv;
constexpr uint8_t kNode = 1;

std::vector<TypedProperty> props(std::vector<TypedProperty> p) {
    return p;
}

class PropertyIndexTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        handle = make();
    }
    std::shared_ptr<PropertyIndex> make() { return *PropertyIndex::create(indexes, pm); }
    // A new process: unflushed pages are lost, a new handle and an empty map.
    void restart_all() {
        handle.reset();
        restart();
        handle = make();
        index.map.clear();
    }
    void write(uint64_t rid, std::vector<TypedProperty> p) {
        index_property_on_write(index, handle.get(), kNode, rid, p);
    }
    // The engine's flush: manifest (with the map's key count), then the snapshot under the
    // shared property lock.
    void flush() {
        ASSERT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));
        std::shared_lock lock(index.lock);
        ASSERT_TRUE(handle->write_snapshot(index.map));
    }
    // (name, key text) of every record of the log, read back through the page layer.
    std::vector<std::pair<std::string, std::string>> log_records() {
        const uint64_t len = pm->append_cursor(page::kPropertyLogBucket);
        std::vector<std::pair<std::string, std::string>> out;
        if (len == 0) return out;
        auto bytes = *pm->read_at(Rid::make(page::kPropertyLogBucket, 0), len);
        for (size_t at = 0; at < bytes.size();) {
            auto r = decode_property_record(std::span(bytes).subspan(at));
            if (!r) break;
            out.emplace_back(std::string(r->name), std::string(r->value));
            at += r->consumed;
        }
        return out;
    }
    fs::Path manifest() const { return indexes / data_folder::kPropertyManifestFile; }
    fs::Path snapshot() const { return indexes / data_folder::kPropertySnapshotFile; }
    static PropertyKeyView key(std::string_view name, std::string_view text) { return property_key(kNode, name, text); }

    std::shared_ptr<PropertyIndex> handle;
    LockedPropertyMap index;
};

TEST_F(PropertyIndexTest, WriteIndexesEveryTypeByItsKeyTextAndLogsIt) {
    write(
        1,
        props({{"s", std::string("a")}, {"i", int64_t{-5}}, {"f", 2.5}, {"g", 3.0}, {"b", true}, {"n", NullValue{}}}));
    write(2, props({{"s", Bytes{'a'}}}));        // a bytes value with a string's bytes: same key
    write(2, props({{"s", std::string("a")}}));  // the same value again: one id, two records
    EXPECT_EQ(index.map.lookup(key("s", "a")), (std::vector<uint64_t>{1, 2}));
    for (auto [name, text] : {std::pair{"i", "-5"}, {"f", "2.5"}, {"g", "3"}, {"b", "true"}, {"n", ""}}) {
        EXPECT_TRUE(index.map.contains(key(name, text), 1)) << name;
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"s", "a"}, {"i", "-5"}, {"f", "2.5"}, {"g", "3"}, {"b", "true"}, {"n", ""}, {"s", "a"}, {"s", "a"}};
    EXPECT_EQ(log_records(), want);
    EXPECT_EQ(index.map.log_end(), pm->append_cursor(page::kPropertyLogBucket));
    EXPECT_EQ(handle->state().appends_since_manifest, 8u);
}

TEST_F(PropertyIndexTest, ValueTextOver256BytesIsNeitherIndexedNorLogged) {
    const std::string at_limit(256, 'v'), over(257, 'v');
    write(1, props({{"a", at_limit}, {"b", over}}));
    EXPECT_TRUE(index.map.contains(key("a", at_limit), 1));
    EXPECT_EQ(index.map.len(), 1u);
    ASSERT_EQ(log_records().size(), 1u);
    EXPECT_EQ(log_records()[0].second, at_limit);
    // A find for the long value must scan: the index never holds it.
    EXPECT_TRUE(is_indexable("a", at_limit));
    EXPECT_FALSE(is_indexable("b", over));
}

TEST_F(PropertyIndexTest, OverlongNameWarnsStaysInTheMapAndStillLetsTheManifestBeWritten) {
    log::ScopedCapture capture;
    const std::string name(65536, 'n');
    write(7, props({{name, int64_t{1}}, {"ok", int64_t{2}}}));
    const auto warns = capture.find("property index append failed; in-memory still updated, next boot will rebuild");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].field("error"), "codec: property idx append: name len 65536 exceeds u16");
    EXPECT_EQ(warns[0].field("rid"), "7");
    EXPECT_EQ(warns[0].field("prop_name"), name);
    EXPECT_TRUE(index.map.contains(key(name, "1"), 7));
    ASSERT_EQ(log_records().size(), 1u);  // only "ok"
    // Finds by such a name scan (it cannot outlive the process), so nothing is missing from
    // the log that a manifest would vouch for.
    EXPECT_FALSE(is_indexable(name, "1"));
    EXPECT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));
    auto direct = handle->append(kNode, 8, name, "x");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().display(), "codec: property idx append: name len 65536 exceeds u16");
}

TEST_F(PropertyIndexTest, CleanRestartTrustsTheSnapshotAndAppendsAfterIt) {
    write(1, props({{"color", std::string("red")}}));
    write(2, props({{"color", std::string("blue")}, {"size", int64_t{3}}}));
    flush();
    const PropertyMap before = index.map;
    const uint64_t end = before.log_end();
    ASSERT_GT(end, 0u);
    ASSERT_LT(end, page::kPageSize);

    restart_all();
    log::ScopedCapture capture;
    auto out = handle->open(wal, kNoPropertyEnv);
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().map, before);
    EXPECT_EQ(out.value().applied_end, end);
    EXPECT_EQ(out.value().manifest.last_wal_lsn, wal);
    EXPECT_EQ(out.value().manifest.entry_count, 3u);
    EXPECT_TRUE(capture.find("property index snapshot unavailable; replaying full property log").empty());
    const auto info = capture.find("property index snapshot recovered; replaying log tail");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].target, kPropertyLogTarget);
    EXPECT_EQ(info[0].field("covered"), std::to_string(end));
    EXPECT_EQ(info[0].field("tail_bytes"), std::to_string(page::kPageSize - end));
    EXPECT_EQ(info[0].field("entry_count"), "3");
    EXPECT_EQ(info[0].field("db"), indexes.parent_path().filename().string());  // the database folder
    EXPECT_EQ(handle->state().entry_count, 3u);

    index.map = std::move(out.value().map);
    write(3, props({{"color", std::string("red")}}));
    EXPECT_EQ(log_records().size(), 4u);  // right after the three recovered records
    EXPECT_EQ(pm->append_cursor(page::kPropertyLogBucket), index.map.log_end());
}

// The snapshot covers up to the end of the last record it reflects, not the page-rounded
// bucket length, so records appended into the same page after it are replayed after a crash.
TEST_F(PropertyIndexTest, CrashReplaysTheTailWrittenAfterTheSnapshot) {
    write(1, props({{"k", std::string("a")}}));
    flush();
    write(2, props({{"k", std::string("b")}}));
    write(3, props({{"k", std::string("a")}}));
    ASSERT_TRUE(pm->flush());  // the pages reached the disk, then the process died
    restart_all();

    log::ScopedCapture capture;
    auto rec = handle->recover();
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->map.lookup(key("k", "a")), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(rec->map.lookup(key("k", "b")), std::vector<uint64_t>{2});
    EXPECT_EQ(rec->applied_end, rec->map.log_end());
    EXPECT_EQ(rec->applied_end, 3 * (kPropertyRecordOverhead + 2));
    EXPECT_EQ(capture.find("property index snapshot recovered; replaying log tail").size(), 1u);
    EXPECT_TRUE(capture
                    .find("property idx snapshot recovery: skipped 1 corrupt tail record(s); re-index to recover "
                          "any missing entries")
                    .empty());
}

TEST_F(PropertyIndexTest, ManifestRecordsTheWalPositionAndFreshnessIsExact) {
    write(1, props({{"k", std::string("a")}}));
    wal = 123456;
    flush();
    auto m = read_property_manifest(manifest());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->last_wal_lsn, 123456u);  // the WAL position, not the log's end
    EXPECT_EQ(m->entry_count, 1u);
    EXPECT_EQ(m->schema_ver, 2u);

    restart_all();
    EXPECT_TRUE(handle->open(123456, kNoPropertyEnv).is_trusted());
    for (uint64_t high_water : {123455ull, 123457ull, 123456ull + 4096}) {
        restart_all();
        auto out = handle->open(high_water, kNoPropertyEnv);
        ASSERT_EQ(out.kind(), FastPathKind::Stale) << high_water;
        EXPECT_EQ(out.reason(), *manifest_freshness_check(123456, high_water));
        EXPECT_EQ(pm->append_cursor(page::kPropertyLogBucket), 0u);  // nothing trusted, nothing bumped
    }
}

// A fresh database's empty manifest must not be trusted after a crash in its first session.
TEST_F(PropertyIndexTest, EmptyManifestIsJudgedLikeAnyOther) {
    wal = 0;
    flush();
    write(1, props({{"k", std::string("a")}}));
    ASSERT_TRUE(pm->flush());
    restart_all();
    auto out = handle->open(300, kNoPropertyEnv);
    EXPECT_EQ(out.kind(), FastPathKind::Stale);
    // The stale baseline still has what reached the log.
    auto rec = handle->recover();
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_TRUE(rec->map.contains(key("k", "a"), 1));
}

TEST_F(PropertyIndexTest, OpenAndRecoverReasons) {
    auto forced = handle->open(wal, env::MapEnvironment{{"PENDRAKE_FORCE_INDEX_REBUILD", "TRUE"}});
    EXPECT_EQ(forced.kind(), FastPathKind::Stale);
    EXPECT_EQ(forced.reason(), kForcedReason);

    auto none = handle->open(wal, kNoPropertyEnv);
    EXPECT_EQ(none.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(none.reason(), "no manifest on disk");

    write(1, props({{"k", std::string("a")}}));
    flush();
    auto good = file_bytes(manifest());
    write_bytes(manifest(), std::vector<uint8_t>(good.begin(), good.begin() + 31));
    EXPECT_EQ(handle->recover().error(), "manifest decode failed: codec: property idx manifest too short: 31 bytes");
    write_bytes(manifest(), good);
    const uint64_t covered = index.map.log_end();
    fs::faults::add({fs::Op::Open, "data.9101.", EIO, 0, -1});
    restart_all();  // the log's bucket cannot be opened: the page layer reports length 0
    // The snapshot does not stand in for a lost log (what came after it went with the log), but
    // it still serves as the baseline.
    auto lost = handle->open(wal, kNoPropertyEnv);
    EXPECT_EQ(lost.kind(), FastPathKind::Stale);
    EXPECT_EQ(lost.reason(), "property idx log is empty but the manifest records 1 entries and the snapshot covers " +
                                 std::to_string(covered) + " bytes of it");
    auto baseline = handle->recover();
    ASSERT_TRUE(baseline) << baseline.error();
    EXPECT_TRUE(baseline->map.contains(key("k", "a"), 1));
    ASSERT_TRUE(fs::remove_file(snapshot()));
    EXPECT_EQ(handle->open(wal, kNoPropertyEnv).reason(),
              "property idx replay failed: log is empty but the manifest records 1 entries");
    fs::faults::clear();
    PropertyIndexManifest v1{1, 1, wal, 0};
    auto b = encode_property_manifest(v1);
    write_bytes(manifest(), std::vector<uint8_t>(b.begin(), b.end()));
    EXPECT_EQ(handle->open(wal, kNoPropertyEnv).reason(), "schema_ver mismatch: manifest=1 expected=2");
}

TEST_F(PropertyIndexTest, SnapshotMissingUnreadableOrCorruptFallsBackToTheWholeLog) {
    write(1, props({{"k", std::string("a")}, {"j", int64_t{4}}}));
    write(2, props({{"k", std::string("a")}}));
    flush();
    const PropertyMap want = index.map;
    const std::string full = "property index snapshot unavailable; replaying full property log";
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* warn;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"missing", [&] { ASSERT_TRUE(fs::remove_file(snapshot())); }, nullptr},
        {"corrupt", [&] { flip_byte(snapshot(), 30); }, "property idx snapshot corrupt; falling back to full replay"},
        {"unreadable",
         [&] {
             fs::faults::add({fs::Op::Open, "property_idx.snapshot", EIO, 0, -1});
         },
         "property idx snapshot unreadable; falling back to full replay"},
    };
    for (const auto& c : cases) {
        {
            std::shared_lock lock(index.lock);
            ASSERT_TRUE(handle->write_snapshot(index.map));
        }
        restart_all();
        c.damage();
        log::ScopedCapture capture;
        auto out = handle->open(wal, kNoPropertyEnv);
        fs::faults::clear();
        ASSERT_TRUE(out.is_trusted()) << c.what << ": " << out.reason();
        EXPECT_EQ(out.value().map, want) << c.what;
        const auto events = capture.events();
        if (c.warn) {
            ASSERT_GE(events.size(), 2u) << c.what;
            EXPECT_EQ(events[0].message, c.warn);
            EXPECT_TRUE(events[0].field("error").has_value());
        }
        ASSERT_EQ(capture.find(full).size(), 1u) << c.what;
        EXPECT_EQ(capture.find(full)[0].field("manifest_lsn"), std::to_string(wal));
        EXPECT_EQ(events.size(), c.warn ? 2u : 1u) << c.what;
        index.map = std::move(out.value().map);
    }
}

TEST_F(PropertyIndexTest, DamagedLogRecordsAreCountedAndSkipped) {
    write(1, props({{"k", std::string("a")}}));
    write(2, props({{"k", std::string("b")}}));
    write(3, props({{"k", std::string("c")}}));
    ASSERT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));  // no snapshot
    restart_all();
    flip_byte(bucket_path(page::kPropertyLogBucket), 32 + 14);  // inside the second record
    log::ScopedCapture capture;
    auto rec = handle->recover();
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_TRUE(rec->map.contains(key("k", "a"), 1));
    EXPECT_FALSE(rec->map.contains(key("k", "b"), 2));
    EXPECT_TRUE(rec->map.contains(key("k", "c"), 3));
    const auto warn =
        capture.find("property idx recovery: skipped 1 corrupt record(s); re-index to recover any missing entries");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("skipped"), "1");
    EXPECT_EQ(warn[0].field("manifest_lsn"), std::to_string(wal));
    EXPECT_EQ(warn[0].field("replayed_lsn"), "96");
    EXPECT_EQ(handle->state().entry_count, 3u);  // the manifest's after a full replay
}

// The manifest records how far the log went: a log that no longer replays whole up to there
// lost entries that nothing else holds (no snapshot here), and is rebuilt like an empty one.
TEST_F(PropertyIndexTest, ALogThatReplaysLessThanItsManifestVouchesForIsStale) {
    constexpr size_t kRecord = kPropertyRecordOverhead + 2;  // "k" = one letter
    struct Case {
        const char* what;
        std::function<void(const std::vector<uint8_t>& older)> damage;
    };
    const fs::Path log = bucket_path(page::kPropertyLogBucket);
    const std::vector<Case> cases = {
        {"cut inside a record",
         [&](auto&) { ASSERT_TRUE(fs::File::open(log, fs::OpenMode::Create)->truncate(kRecord + 5)); }},
        {"zeroed from a record boundary",
         [&](auto&) {
             auto b = file_bytes(log);
             std::fill(b.begin() + kRecord, b.end(), 0);
             write_bytes(log, b);
         }},
        {"a damaged record", [&](auto&) { flip_byte(log, kRecord + 14); }},
        {"an older copy", [&](const std::vector<uint8_t>& older) { write_bytes(log, older); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart_all();
        ASSERT_TRUE(fs::remove_file(log));
        restart_all();
        write(1, props({{"k", std::string("a")}}));
        ASSERT_TRUE(pm->flush());
        const auto older = file_bytes(log);
        write(2, props({{"k", std::string("b")}}));
        write(3, props({{"k", std::string("c")}}));
        auto m = handle->write_manifest(index.map.len(), at_wal_position(wal));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->log_len, 3 * kRecord);
        restart_all();
        c.damage(older);
        restart_all();
        auto out = handle->open(wal, kNoPropertyEnv);
        ASSERT_EQ(out.kind(), FastPathKind::Stale) << out.reason();
        EXPECT_EQ(out.reason(), "property idx log replays whole only to " + std::to_string(kRecord) +
                                    " but the manifest records " + std::to_string(3 * kRecord) + " bytes");
    }
    // Damage past the manifest's end (records it never vouched for) leaves it trusted.
    restart_all();
    write(4, props({{"k", std::string("d")}}));
    ASSERT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));
    write(5, props({{"k", std::string("e")}}));
    ASSERT_TRUE(pm->flush());
    restart_all();
    flip_byte(log, kRecord + 14);
    auto past = handle->open(wal, kNoPropertyEnv);
    EXPECT_TRUE(past.is_trusted()) << past.reason();
}

// The stale baseline reads the files the open refused; refuse() then removes them, since the
// rebuild writes the log again from offset 0.
TEST_F(PropertyIndexTest, StaleOpenLeavesABaselineThenRefuseStartsTheLogOver) {
    write(1, props({{"k", std::string("a")}}));
    flush();
    restart_all();
    ASSERT_EQ(handle->open(wal + 1, kNoPropertyEnv).kind(), FastPathKind::Stale);
    auto baseline = handle->recover();
    ASSERT_TRUE(baseline);
    EXPECT_TRUE(baseline->map.contains(key("k", "a"), 1));

    index.map = std::move(baseline->map);
    handle->refuse();
    EXPECT_FALSE(fs::path_exists(manifest()));
    EXPECT_FALSE(fs::path_exists(snapshot()));
    EXPECT_EQ(handle->state().entry_count, 0u);
    write(2, props({{"k", std::string("b")}}));
    EXPECT_EQ(index.map.log_end(), kPropertyRecordOverhead + 2);  // at offset 0 again
    EXPECT_TRUE(index.map.contains(key("k", "a"), 1));
}

TEST_F(PropertyIndexTest, FailedAppendWithholdsTheManifestUntilARebuild) {
    write(1, props({{"k", std::string("a")}}));
    flush();
    fs::faults::add({fs::Op::Open, "data.9101.", EIO, 0, -1});
    restart_all();  // the bucket file is not open yet in the new manager
    log::ScopedCapture capture;
    write(2, props({{"k", std::string("b")}}));
    fs::faults::clear();
    EXPECT_EQ(capture.find("property index append failed; in-memory still updated, next boot will rebuild").size(), 1u);
    EXPECT_TRUE(index.map.contains(key("k", "b"), 2));
    auto w = handle->write_manifest(index.map.len(), at_wal_position(wal));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display().find("property_idx log missing a failed append; manifest withheld until rebuild") !=
                  std::string::npos,
              true)
        << w.error().display();
    EXPECT_FALSE(fs::path_exists(manifest()));
    handle->begin_rebuild();
    write(2, props({{"k", std::string("b")}}));
    EXPECT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));
}

// Writers run while flushes write manifests and snapshots; after the last flush's manifest
// (its snapshot never written) a crash recovers every id: each snapshot covered exactly what
// its map reflected and the tail supplies the rest.
TEST_F(PropertyIndexTest, ConcurrentWritersAndFlushesLoseNothing) {
    constexpr int kWriters = 4, kPerWriter = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const uint64_t rid = uint64_t(w) * 1000 + uint64_t(i);
                index_property_on_write(index, handle.get(), kNode, rid,
                                        props({{"w", int64_t{w}}, {"i", int64_t{i % 7}}}));
            }
        });
    }
    std::thread flusher([&] {
        while (!done.load()) {
            ASSERT_TRUE(handle->write_manifest(0, at_wal_position(wal)));
            std::shared_lock lock(index.lock);
            ASSERT_TRUE(handle->write_snapshot(index.map));
        }
    });
    for (auto& t : writers) t.join();
    done = true;
    flusher.join();
    ASSERT_TRUE(handle->write_manifest(index.map.len(), at_wal_position(wal)));
    const PropertyMap want = index.map;
    restart_all();
    auto out = handle->open(wal, kNoPropertyEnv);
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().map, want);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(out.value().map.lookup(key("w", std::to_string(w))).size(), size_t(kPerWriter));
    }
}

}  // namespace
}  // namespace orvanel::index

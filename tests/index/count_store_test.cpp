// Count store: counter semantics, the 68-byte snapshot, and the exact-position open.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/env.h"
#include "index/count_store.h"
#include "index/index_file.h"
#include "index_fixture.h"

namespace orvanel::index {
namespace {

using CountStoreFiles = IndexTest;

// Kind 1 ends at 2, and kind 5 goes up once and down twice, which must leave 0 and not wrap round
// to a huge unsigned value.
TEST(CountStore, CountersFollowTheirRules) {
    CountStore s;
    EXPECT_EQ(s.get(1), 0u);
    s.decrement(3);  // no counter: stays without one
    EXPECT_EQ(s.get(3), 0u);
    s.increment(1);
    s.increment(1);
    s.increment(5);
    s.decrement(5);
    s.decrement(5);  // floor at 0
    EXPECT_EQ(s.counts(), (KindCounts{0, 2, 0, 0, 0, 0}));

    s.increment(9);  // a kind outside 1..5 is held but not part of counts()
    // Install replaces counters, it does not add to them: kind 1 goes from 2 to 10, not 12. A kind
    // the array has no slot for, such as 9, must not keep its old count.
    s.install({7, 10, 20, 0, 0, 50});
    EXPECT_EQ(s.get(0), 0u);  // slot 0 ignored
    EXPECT_EQ(s.get(9), 0u);  // zeroed, entry kept
    EXPECT_EQ(s.counts(), (KindCounts{0, 10, 20, 0, 0, 50}));
    s.clear();
    EXPECT_EQ(s.counts(), KindCounts{});
}

// Four threads make 80,000 increments and 40,000 decrements. Each decrement follows an increment
// by the same thread, so the counter never reaches the floor at 0, where a decrement would be lost
// and the total would depend on timing.
TEST(CountStore, ConcurrentChangesAddUp) {
    CountStore s;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&s] {
            for (int i = 0; i < 20000; ++i) {
                s.increment(2);
                if (i % 2) s.decrement(2);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(s.get(2), 40000u);
}

TEST(CountSnapshotCodec, RoundTripAndRefusals) {
    CountSnapshot snap{1, 123456, {99, 1, 2, 3, 4, 5}};
    auto bytes = encode_count_snapshot(snap);
    auto back = decode_count_snapshot(bytes);
    ASSERT_TRUE(back);
    snap.counters[0] = 0;  // written as 0 whatever the caller had
    EXPECT_EQ(*back, snap);

    // Edits a copy of the valid bytes and returns "ok" or the refusal's text, so one case's damage
    // does not carry over to the next.
    auto with = [&](auto edit) {
        std::vector<uint8_t> b(bytes.begin(), bytes.end());
        edit(b);
        auto r = decode_count_snapshot(b);
        return r ? std::string("ok") : r.error().text();
    };
    // Recomputes the checksum over the first 64 bytes and stores it little-endian in the last
    // four, so that an edited field is the sole thing wrong with the snapshot.
    auto recrc = [](std::vector<uint8_t>& b) { store_le<uint32_t>(b.data() + 64, crc32(std::span(b).first(64))); };
    EXPECT_EQ(with([](auto& b) { b.pop_back(); }), "snapshot length mismatch: have 67 expected 68");
    EXPECT_EQ(with([](auto& b) { b.push_back(0); }), "snapshot length mismatch: have 69 expected 68");
    // The magic is printed as a little-endian number, so the changed first byte, 'X' (58), appears
    // at the end. The checksum is wrong here as well, which shows that the magic is judged before
    // it.
    EXPECT_EQ(with([](auto& b) { b[0] = 'X'; }), "bad magic: 434e5458");
    EXPECT_EQ(with([&](auto& b) {
                  b[4] = 2;
                  recrc(b);
              }),
              "schema_ver mismatch: snapshot=2 current=1");
    const std::string flipped = with([](auto& b) { b[20] ^= 1; });
    // The stored checksum is untouched and can be predicted, while the computed one depends on the
    // flipped bit, so only the start of the message is compared.
    EXPECT_EQ(flipped.rfind("crc mismatch: stored=" + hex8(get_u32(bytes, 64)) + " computed=", 0), 0u) << flipped;
}

TEST_F(CountStoreFiles, CleanSaveReopensOnTheFastPath) {
    CountStore s;
    for (int i = 0; i < 3; ++i) s.increment(1);
    s.increment(4);
    auto saved = s.save(indexes, at_wal_position(wal));
    ASSERT_TRUE(saved) << saved.error().display();
    // A successful save must not leave its temporary file beside the snapshot.
    EXPECT_FALSE(fs::path_exists(indexes / "count_store.snapshot.tmp"));

    CountStore reopened;
    // The empty environment keeps a rebuild variable set on the test machine from changing the
    // outcome.
    auto out = reopened.open(indexes, wal, env::MapEnvironment{});
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().wal_position, wal);
    EXPECT_EQ(reopened.counts(), (KindCounts{0, 3, 0, 0, 1, 0}));
}

// A snapshot counts only at the exact log position it was saved at. One byte of difference either
// way is Stale, while a position that cannot be read is Unavailable; in both cases the store stays
// empty.
TEST_F(CountStoreFiles, RefusedSnapshotsGiveTheirReasons) {
    CountStore s;
    s.increment(2);
    ASSERT_TRUE(s.save(indexes, at_wal_position(wal)));
    const env::MapEnvironment none;
    struct Case {
        const char* name;
        Result<uint64_t> high_water;
        FastPathKind kind;
        std::string reason;
    };
    const Case cases[] = {
        {"one byte behind", wal + 1, FastPathKind::Stale, "wal high-water moved: snapshot=1000 observed=1001"},
        {"one byte ahead", wal - 1, FastPathKind::Stale, "wal high-water moved: snapshot=1000 observed=999"},
        {"unreadable WAL", fail(EngineError::io_errno(EACCES)), FastPathKind::Unavailable,
         "wal high-water read failed: I/O: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        CountStore fresh;
        // A fresh store for each case, so a count found afterwards could only come from the
        // refused snapshot.
        auto out = fresh.open(indexes, c.high_water, none);
        EXPECT_EQ(out.kind(), c.kind) << c.name;
        EXPECT_EQ(out.reason(), c.reason) << c.name;
        EXPECT_EQ(fresh.get(2), 0u) << c.name;  // nothing installed
    }
    // The stale baseline: load ignores the WAL.
    auto baseline = CountStore::load(indexes, none);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->counters[2], 1u);

    // The log position matches in this loop, so the variable alone causes the refusal. "true" is
    // accepted in different letter cases.
    for (const char* forced : {"1", "TRUE", "True"}) {
        env::MapEnvironment env{{"PENDRAKE_FORCE_INDEX_REBUILD", forced}};
        CountStore fresh;
        auto out = fresh.open(indexes, wal, env);
        EXPECT_EQ(out.kind(), FastPathKind::Stale) << forced;
        EXPECT_EQ(out.reason(), kForcedReason);
    }
    // The value is not trimmed, and other words for yes do not count, so these opens still take
    // the fast path.
    for (const char* not_forced : {" 1", "yes", "on"}) {
        env::MapEnvironment env{{"PENDRAKE_FORCE_INDEX_REBUILD", not_forced}};
        CountStore fresh;
        EXPECT_TRUE(fresh.open(indexes, wal, env).is_trusted()) << not_forced;
    }
}

TEST_F(CountStoreFiles, DamagedFilesAreUnavailable) {
    const fs::Path p = indexes / "count_store.snapshot";
    const env::MapEnvironment none;
    CountStore s;
    EXPECT_EQ(s.open(indexes, wal, none).reason(), "snapshot file does not exist");

    ASSERT_TRUE(CountStore::write_snapshot(CountSnapshot{1, wal, {0, 5, 0, 0, 0, 0}}, indexes));
    // Byte 30 lies within the 64 bytes the checksum covers and the length stays 68, so the
    // checksum is what catches the damage.
    flip_byte(p, 30);
    auto flipped = s.open(indexes, wal, none);
    EXPECT_EQ(flipped.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(flipped.reason().rfind("crc mismatch: stored=", 0), 0u) << flipped.reason();

    auto torn = file_bytes(p);
    torn.resize(40);
    write_bytes(p, torn);
    EXPECT_EQ(s.open(indexes, wal, none).reason(), "snapshot length mismatch: have 40 expected 68");

    // One byte over the cap is refused while reading; at exactly 4096 bytes, below, the file is
    // read and then fails on its length.
    write_bytes(p, std::vector<uint8_t>(4097, 0));
    EXPECT_EQ(s.open(indexes, wal, none).reason(),
              "read failed: codec: snapshot file too large: 4097 bytes (cap 4096)");
    write_bytes(p, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(s.open(indexes, wal, none).reason(), "snapshot length mismatch: have 4096 expected 68");
    // The same store went through every refused open above, so zero counts here show that none of
    // them installed anything.
    EXPECT_EQ(s.counts(), KindCounts{});
}

// The position and the counters must describe the same moment. If the counters were copied before
// or after the capture, a reopened store would miss a change or count it twice when the log is
// replayed from that position.
TEST_F(CountStoreFiles, SaveCopiesCountersInsideTheCapture) {
    CountStore s;
    s.increment(1);
    // A source that lets a writer finish before it reads the high-water: the counters copied
    // are those at the capture, not those at the call.
    WalPositionSource source = [&](const CaptureFn& capture) -> Status {
        // The counter is 1 at the call, 2 at the capture and 3 when the source returns; the
        // snapshot has to hold 2.
        s.increment(1);
        capture(2000);
        s.increment(1);
        return {};
    };
    auto saved = s.save(indexes, source);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->counters[1], 2u);
    EXPECT_EQ(saved->wal_position, 2000u);

    // This source fails without ever calling capture, so there is nothing to write: the save
    // reports failure and the earlier snapshot at 2000 stays readable.
    WalPositionSource broken = [](const CaptureFn&) -> Status { return fail(EngineError::io_errno(EIO)); };
    EXPECT_FALSE(s.save(indexes, broken));
    EXPECT_EQ(CountStore::load(indexes, env::MapEnvironment{})->wal_position, 2000u);
}

}  // namespace
}  // namespace orvanel::index

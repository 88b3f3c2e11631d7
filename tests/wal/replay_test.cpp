// Replay: what is read back, torn and corrupt records (cut, or refused when committed records
// follow), and tail replay from log positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "core/bytes.h"
#include "core/log.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/replay.h"
#include "wal/wal.h"
#include "wal_test_support.h"

namespace orvanel::wal {
namespace {

using namespace orvanel::wal::testing;
using orvanel::testing::TempDir;

constexpr uint64_t kRec = 192;  // one 100-byte delta

void patch(const fs::Path& p, uint64_t at, std::span<const uint8_t> bytes) {
    auto f = fs::File::open(p, fs::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all_at(bytes, at));
}
void patch_u32(const fs::Path& p, uint64_t at, uint32_t v) {
    uint8_t b[4];
    store_le(b, v);
    patch(p, at, b);
}
void cut(const fs::Path& p, uint64_t length) {
    ASSERT_TRUE(fs::File::open(p, fs::OpenMode::ReadWrite).value().truncate(length));
}

// Segment 1 holds subjects 1, 2, 3 (576 bytes), segment 2 holds 4 and 5 (384 bytes).
class WalReplay : public ::testing::Test {
protected:
    void SetUp() override {
        auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 3 * kRec});
        ASSERT_TRUE(wal);
        for (uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(commit_one(**wal, s));
        ASSERT_EQ(segment_bytes(seg1()), 3 * kRec);
        ASSERT_EQ(segment_bytes(seg2()), 2 * kRec);
    }
    void TearDown() override { fs::faults::clear(); }
    fs::Path seg1() const { return dir / "000001.wal"; }
    fs::Path seg2() const { return dir / "000002.wal"; }
    TempDir dir;
};

TEST_F(WalReplay, HandsBackEveryField) {
    auto wal = Wal::open(dir / "other");
    ASSERT_TRUE(wal);
    WalTransaction tx(42, kOpDelete, "engine_tombstone_at_batch");
    auto a = payload(3, 1);
    ASSERT_TRUE(tx.stage_delta((uint64_t{5} << 48) | 4096, 0, 3, a));
    ASSERT_TRUE(tx.stage_delta((uint64_t{0xFFFF} << 48) | ((uint64_t{1} << 48) - 1), 9, 9, {}));
    ASSERT_TRUE((*wal)->commit(std::move(tx)));
    Collected got;
    ASSERT_EQ(replay_wal_full(dir / "other", got.apply()).value(), 1u);
    const ReplayedTx& r = got.txs.at(0);
    EXPECT_EQ(r.subject, 42u);
    EXPECT_EQ(r.op, kOpDelete);
    EXPECT_EQ(r.writer_tag, writer_tag("engine_tombstone_at_batch"));
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.reserved0, 0u);
    EXPECT_EQ(r.reserved1, 0u);
    EXPECT_GT(r.commit_micros, 0u);
    ASSERT_EQ(r.deltas.size(), 2u);
    EXPECT_EQ(r.deltas[0].head.file_id, 5);
    EXPECT_EQ(r.deltas[0].head.page_no, 4096u);
    EXPECT_EQ(r.deltas[0].head.delta_to, 3u);
    EXPECT_EQ(r.deltas[0].head.delta_kind, 1u);
    EXPECT_TRUE(std::ranges::equal(r.deltas[0].bytes, a));
    EXPECT_EQ(r.deltas[1].page_key(), UINT64_MAX);
    EXPECT_EQ(r.deltas[1].head.delta_from, 9u);
    EXPECT_TRUE(r.deltas[1].bytes.empty());
}

// Payloads are handed out in place when their record lies in the read buffer and copied
// otherwise: records around and beyond the buffer's size, and payloads across its refills,
// come back whole; a copy of a transaction keeps its bytes after the replay is over.
TEST_F(WalReplay, PayloadsComeBackWholeAroundTheReadBuffer) {
    const std::vector<std::vector<size_t>> txs = {
        {kReadBufferBytes / 2},                                // leaves the next record across the buffer's end
        {100, kReadBufferBytes / 3, kReadBufferBytes / 3, 7},  // the whole record fits once refilled
        {kReadBufferBytes / 2, kReadBufferBytes / 2, 3},       // larger than the buffer: early payloads pushed out
        {kReadBufferBytes + 1},                                // larger than the buffer on its own
        {0, 1},
    };
    auto wal = Wal::open(dir / "sizes");
    ASSERT_TRUE(wal);
    std::vector<std::vector<std::vector<uint8_t>>> want;
    uint8_t seed = 0;
    for (const auto& sizes : txs) {
        WalTransaction tx(want.size() + 1, kOpUpdate, "engine");
        auto& bodies = want.emplace_back();
        for (size_t n : sizes) {
            bodies.push_back(payload(n, ++seed));
            ASSERT_TRUE(tx.stage_delta(seed, 0, static_cast<uint32_t>(n), bodies.back()));
        }
        ASSERT_TRUE((*wal)->commit(std::move(tx)));
    }
    Collected got;
    ASSERT_EQ(replay_wal_full(dir / "sizes", got.apply()).value(), txs.size());
    for (size_t t = 0; t < txs.size(); ++t) {
        ASSERT_EQ(got.txs[t].deltas.size(), want[t].size());
        for (size_t d = 0; d < want[t].size(); ++d)
            EXPECT_TRUE(std::ranges::equal(got.txs[t].deltas[d].bytes, want[t][d])) << "tx " << t << " delta " << d;
    }
    // A copy of a copy owns its bytes too.
    ReplayedTx again = got.txs[2];
    got.txs.clear();
    EXPECT_TRUE(std::ranges::equal(again.deltas[1].bytes, want[2][1]));
}

// Each damage to the last record of the last segment: replay keeps the complete records, cuts
// the damaged one with a WARN. The same damage to the last record of segment 1 is followed by
// the complete records of segment 2: a crash cannot leave it there (a segment is rotated away
// only once every commit that took it has finished), so the replay refuses and cuts nothing.
TEST_F(WalReplay, DamagedTailIsCutOnlyWhenNothingCompleteFollows) {
    struct Damage {
        const char* name;
        std::function<void(const fs::Path&, uint64_t)> apply;
    };
    const Damage damages[] = {
        {"mid-header", [](const fs::Path& p, uint64_t r) { cut(p, r + 10); }},
        {"mid-payload", [](const fs::Path& p, uint64_t r) { cut(p, r + 120); }},
        {"missing footer", [](const fs::Path& p, uint64_t r) { cut(p, r + kRec - 12); }},
        {"half a footer", [](const fs::Path& p, uint64_t r) { cut(p, r + kRec - 5); }},
        {"bad magic", [](const fs::Path& p, uint64_t r) { patch_u32(p, r + kRec - 4, 0); }},
        {"delta over 64 MiB", [](const fs::Path& p, uint64_t r) { patch_u32(p, r + 76, kMaxDeltaSize + 1); }},
        // Damaged counts and sizes are torn records, not allocation sizes.
        {"huge delta count", [](const fs::Path& p, uint64_t r) { patch_u32(p, r + 48, UINT32_MAX); }},
        {"size beyond the file", [](const fs::Path& p, uint64_t r) { patch_u32(p, r + 76, kMaxDeltaSize); }},
    };
    for (const auto& d : damages) {
        for (const bool last_segment : {true, false}) {
            SCOPED_TRACE(std::string(d.name) + (last_segment ? " in the last segment" : " in segment 1"));
            TempDir copy;
            std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);
            const fs::Path seg = copy / (last_segment ? "000002.wal" : "000001.wal");
            const uint64_t bad = segment_bytes(seg) - kRec;
            d.apply(seg, bad);
            const uint64_t damaged_len = segment_bytes(seg);
            const auto damaged = fs::read_file(seg).value();

            log::ScopedCapture capture;
            Collected got;
            auto n = replay_wal_full(copy.path(), got.apply());
            if (!last_segment) {
                ASSERT_FALSE(n);
                EXPECT_EQ(n.error().kind(), EngineError::Kind::Wal);
                EXPECT_NE(
                    n.error().text().find("damaged record at offset " + std::to_string(bad) + " of " + seg.string()),
                    std::string::npos)
                    << n.error().text();
                EXPECT_NE(n.error().text().find("followed by a complete record at offset 0 of " +
                                                (copy / "000002.wal").string()),
                          std::string::npos)
                    << n.error().text();
                EXPECT_EQ(fs::read_file(seg).value(), damaged) << "nothing is cut";
                EXPECT_TRUE(capture.find("wal: cut damaged segment tail").empty());
                continue;
            }
            ASSERT_TRUE(n) << n.error().display();
            EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 2, 3, 4}));
            EXPECT_EQ(segment_bytes(seg), bad);
            auto warns = capture.find("wal: cut damaged segment tail");
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_EQ(warns[0].level, log::Level::Warn);
            EXPECT_EQ(warns[0].field("segment"), "2");
            EXPECT_EQ(warns[0].field("offset"), std::to_string(bad));
            EXPECT_EQ(warns[0].field("bytes_cut"), std::to_string(damaged_len - bad));
            // The database whose log it is: the folder that holds the log folder.
            EXPECT_EQ(warns[0].field("db"), copy.path().parent_path().filename().string());

            // A second replay finds nothing more to cut.
            Collected again;
            ASSERT_EQ(replay_wal_full(copy.path(), again.apply()).value(), 4u);
        }
    }
}

// A later segment counts as following the damage when it holds a complete record anywhere: past
// a damaged first record too. One that holds none (empty, or torn from its start) does not, and
// the damage is the log's tail: cut, as is the later segment's torn record.
TEST_F(WalReplay, LaterSegmentsFollowTheDamageOnlyWithACompleteRecord) {
    struct Case {
        const char* name;
        std::function<void(const fs::Path&)> later;  // done to segment 2
        bool refused;
        std::vector<uint64_t> survivors;
    };
    const Case cases[] = {
        {"complete record after a damaged one", [](const fs::Path& p) { patch_u32(p, kRec - 4, 0); }, true, {}},
        {"empty", [](const fs::Path& p) { cut(p, 0); }, false, {1, 2}},
        {"torn from its start", [](const fs::Path& p) { cut(p, kRec - 12); }, false, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);
        patch_u32(copy / "000001.wal", 3 * kRec - 4, 0);
        c.later(copy / "000002.wal");
        Collected got;
        auto n = replay_wal_full(copy.path(), got.apply());
        if (c.refused) {
            ASSERT_FALSE(n);
            EXPECT_NE(n.error().text().find("followed by a complete record at offset 192 of " +
                                            (copy / "000002.wal").string()),
                      std::string::npos)
                << n.error().text();
            EXPECT_EQ(segment_bytes(copy / "000001.wal"), 3 * kRec);
            continue;
        }
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(got.subjects(), c.survivors);
        EXPECT_EQ(segment_bytes(copy / "000001.wal"), 2 * kRec);
        EXPECT_EQ(segment_bytes(copy / "000002.wal"), 0u);
    }

    // A tail replay that starts in segment 1 looks past it the same way.
    patch_u32(seg1(), 3 * kRec - 4, 0);
    Collected got;
    auto tail = replay_wal_tail(dir.path(), kRec, got.apply());
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().kind(), EngineError::Kind::Wal);
    EXPECT_EQ(segment_bytes(seg1()), 3 * kRec);
}

TEST_F(WalReplay, ReaderErrorTexts) {
    struct Case {
        std::function<void(const fs::Path&)> damage;
        std::string error;
    };
    const Case cases[] = {
        {[](const fs::Path& p) { cut(p, 2 * kRec + 10); }, "wal: truncated tx: failed to fill whole buffer"},
        {[](const fs::Path& p) { patch_u32(p, 2 * kRec + 48, UINT32_MAX); },
         "wal: truncated tx: failed to fill whole buffer"},
        {[](const fs::Path& p) { patch_u32(p, 2 * kRec + 76, kMaxDeltaSize + 1); },
         "wal: delta size 67108865 too large"},
        {[](const fs::Path& p) { patch_u32(p, 3 * kRec - 8, 1); }, "wal: bad footer magic at offset 384"},
        {[](const fs::Path& p) { patch_u32(p, 2 * kRec + 76, kMaxDeltaSize); },
         "wal: truncated tx: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        TempDir copy;
        std::filesystem::copy_file(seg1(), copy / "000001.wal");
        c.damage(copy / "000001.wal");
        auto reader = SegmentReader::open(copy / "000001.wal");
        ASSERT_TRUE(reader);
        ReplayedTx tx;
        EXPECT_TRUE(read_wal_tx(*reader, tx).value());
        EXPECT_TRUE(read_wal_tx(*reader, tx).value());
        auto bad = read_wal_tx(*reader, tx);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().display(), c.error);
        // Declared counts and sizes were checked against the file before any allocation.
        EXPECT_LT(tx.deltas.capacity(), 16u);
        EXPECT_LT(tx.owned_bytes(), 4096u);
    }
}

// A damaged record with complete records after it in its own segment is not a torn tail:
// cutting it would drop committed records, so the replay refuses and changes nothing.
TEST_F(WalReplay, DamageBeforeCompleteRecordsIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::Path&)> damage;
    };
    const Case cases[] = {
        {"bad magic", [](const fs::Path& p) { patch_u32(p, 2 * kRec - 4, 0); }},
        {"size field off", [](const fs::Path& p) { patch_u32(p, kRec + 76, 50); }},
        {"count field off", [](const fs::Path& p) { patch_u32(p, kRec + 48, 7); }},
        {"zeroed header", [](const fs::Path& p) { patch(p, kRec, std::vector<uint8_t>(56, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);
        const fs::Path seg = copy / "000001.wal";
        c.damage(seg);
        auto damaged = fs::read_file(seg).value();

        Collected got;
        auto n = replay_wal_full(copy.path(), got.apply());
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind(), EngineError::Kind::Wal);
        EXPECT_NE(n.error().text().find("damaged record at offset 192 of " + seg.string()), std::string::npos)
            << n.error().text();
        EXPECT_NE(n.error().text().find("followed by a complete record at offset 384"), std::string::npos);
        EXPECT_EQ(fs::read_file(seg).value(), damaged) << "nothing is cut";
    }

    // A tail replay that starts inside a record is refused the same way.
    auto original = fs::read_file(seg1()).value();
    Collected got;
    auto mid = replay_wal_tail(dir.path(), 100, got.apply());
    ASSERT_FALSE(mid);
    EXPECT_EQ(mid.error().kind(), EngineError::Kind::Wal);
    EXPECT_EQ(fs::read_file(seg1()).value(), original);
}

// A payload may hold the bytes of a whole record; when its own record is torn, those bytes are
// payload, not a committed record, and the tail is cut as usual.
TEST_F(WalReplay, RecordImageInsideTornPayloadIsNotAFollower) {
    auto image = fs::read_file(seg2()).value();  // two complete records
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 1 << 20});
    ASSERT_TRUE(wal);
    std::vector<uint8_t> body(50 + image.size() + 50, 0xAB);
    std::copy(image.begin(), image.end(), body.begin() + 50);
    WalTransaction tx(6, kOpCreate, "engine");
    ASSERT_TRUE(tx.stage_delta(6, 0, static_cast<uint32_t>(body.size()), body));
    ASSERT_TRUE((*wal)->commit(std::move(tx)));
    const uint64_t start = 2 * kRec;
    cut(seg2(), start + 56 + 24 + 50 + image.size() + 10);  // torn after the embedded image

    Collected got;
    auto n = replay_wal_full(dir.path(), got.apply());
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(segment_bytes(seg2()), start);
}

// The log is opened before the replay, as the record store does; a cut of the current segment
// must be picked up by the next commit, which is replayed at the following open.
TEST_F(WalReplay, CommitsAfterACutLandAtTheCut) {
    cut(seg2(), kRec + 10);
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 3 * kRec});
    ASSERT_TRUE(wal);
    Collected first;
    ASSERT_EQ(replay_wal_full(dir.path(), first.apply()).value(), 4u);
    ASSERT_TRUE(commit_one(**wal, 6));
    ASSERT_TRUE(commit_one(**wal, 7));
    EXPECT_EQ(segment_bytes(seg2()), 3 * kRec);
    Collected second;
    ASSERT_EQ(replay_wal_full(dir.path(), second.apply()).value(), 6u);
    EXPECT_EQ(second.subjects(), (std::vector<uint64_t>{1, 2, 3, 4, 6, 7}));
}

TEST_F(WalReplay, TailFromLogPositions) {
    struct Case {
        uint64_t position;
        std::vector<uint64_t> subjects;
    };
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5}},                      // same as a full replay
        {kRec, {2, 3, 4, 5}}, {3 * kRec, {4, 5}},  // the end of segment 1 is offset 0 of segment 2
        {4 * kRec, {5}},      {5 * kRec, {}},      // the total length
        {UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        Collected got;
        auto n = replay_wal_tail(dir.path(), c.position, got.apply());
        ASSERT_TRUE(n) << c.position << ": " << n.error().display();
        EXPECT_EQ(*n, c.subjects.size());
        EXPECT_EQ(got.subjects(), c.subjects) << c.position;
        // Each transaction's own position: where a tail replay from it would start.
        std::vector<uint64_t> positions, starts;
        ASSERT_TRUE(read_wal_tail_at(dir.path(), c.position, [&](const ReplayedTx&, uint64_t at) -> Status {
            positions.push_back(at);
            return {};
        }));
        for (uint64_t s : c.subjects) starts.push_back((s - 1) * kRec);
        EXPECT_EQ(positions, starts) << c.position;
    }
    EXPECT_EQ(segment_bytes(seg1()) + segment_bytes(seg2()), 5 * kRec) << "nothing was cut";
}

// A tail replay cuts a damaged record at the start of its own run when it read nothing good.
TEST_F(WalReplay, TailCutsAtItsStartingRecord) {
    cut(seg2(), kRec + 100);
    Collected got;
    ASSERT_EQ(replay_wal_tail(dir.path(), 4 * kRec, got.apply()).value(), 0u);
    EXPECT_EQ(segment_bytes(seg2()), kRec);
}

// The indexes' read of the tail leaves the log as it is: a damaged record fails the read.
TEST_F(WalReplay, AReadForTheIndexesCutsNothing) {
    cut(seg2(), kRec + 100);
    std::vector<uint64_t> positions;
    auto n = read_wal_tail_at(dir.path(), 3 * kRec, [&](const ReplayedTx&, uint64_t at) -> Status {
        positions.push_back(at);
        return {};
    });
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), EngineError::Kind::Wal);
    EXPECT_EQ(positions, std::vector<uint64_t>{3 * kRec});
    EXPECT_EQ(segment_bytes(seg2()), kRec + 100);
}

// Segments are numbered on from 1 and only the last may be empty: a number missing, or an empty
// segment before one that holds records, is log lost from the middle, and every replay refuses
// it by name before it applies or cuts anything.
TEST(WalReplayNumbering, AMissingOrEmptiedSegmentBeforeTheLastIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::Path&)> damage;  // done to the folder of segments 1 to 3
        std::string named;                            // the segment the error names, or "" when it opens
        std::vector<uint64_t> subjects;
    };
    const Case cases[] = {
        {"middle segment missing",
         [](const fs::Path& d) { ASSERT_TRUE(fs::remove_file(d / "000002.wal")); },
         "000002.wal",
         {}},
        {"middle segment empty", [](const fs::Path& d) { cut(d / "000002.wal", 0); }, "000002.wal", {}},
        {"first segment missing",
         [](const fs::Path& d) { ASSERT_TRUE(fs::remove_file(d / "000001.wal")); },
         "000001.wal",
         {}},
        {"last segment empty", [](const fs::Path& d) { cut(d / "000003.wal", 0); }, "", {1, 2}},
        {"last segment missing", [](const fs::Path& d) { ASSERT_TRUE(fs::remove_file(d / "000003.wal")); }, "", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = kRec});
            ASSERT_TRUE(wal);
            for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(commit_one(**wal, s));
        }
        c.damage(dir.path());
        const uint64_t before = fs::path_exists(dir / "000003.wal") ? segment_bytes(dir / "000003.wal") : 0;
        for (const uint64_t from : {uint64_t{0}, kRec}) {
            Collected got;
            auto n =
                from == 0 ? replay_wal_full(dir.path(), got.apply()) : replay_wal_tail(dir.path(), from, got.apply());
            if (c.named.empty()) {
                ASSERT_TRUE(n) << n.error().display();
                if (from == 0) EXPECT_EQ(got.subjects(), c.subjects);
                continue;
            }
            ASSERT_FALSE(n) << "from " << from;
            EXPECT_EQ(n.error().kind(), EngineError::Kind::Wal);
            EXPECT_NE(n.error().text().find((dir / c.named).string()), std::string::npos) << n.error().text();
            EXPECT_TRUE(got.txs.empty());
            if (before > 0) EXPECT_EQ(segment_bytes(dir / "000003.wal"), before) << "nothing is cut";
        }
    }
}

TEST_F(WalReplay, ReadAndApplyErrorsStopTheReplay) {
    fs::faults::add({fs::Op::Read, "000002.wal", EIO});
    Collected got;
    auto n = replay_wal_full(dir.path(), got.apply());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(segment_bytes(seg2()), 2 * kRec) << "a read error cuts nothing";

    int calls = 0;
    auto stopped = replay_wal_full(dir.path(), [&](const ReplayedTx&) -> Status {
        if (++calls == 2) return fail(EngineError::codec("bad frame"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), "codec: bad frame");
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orvanel::wal

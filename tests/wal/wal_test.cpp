// The writer: open, staging, commit and seq, rotation, refusal of oversized deltas, the kernel's
// cache of what is durable, and the rollback of failed writes and syncs through injected
// file-layer faults.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "core/storage_metrics.h"
#include "support/temp_dir.h"
#include "wal/wal.h"
#include "wal_test_support.h"

namespace orvanel::wal {
namespace {

using namespace orvanel::wal::testing;
using orvanel::testing::TempDir;

class WalWriter : public ::testing::Test {
protected:
    void TearDown() override { fs::faults::clear(); }
    TempDir dir;
};

TEST_F(WalWriter, FirstOpenCreatesSegmentOneAndSeqCounts) {
    auto wal = Wal::open(dir / "db" / "wal");
    ASSERT_TRUE(wal) << wal.error().display();
    EXPECT_EQ(segment_bytes(dir / "db" / "wal" / "000001.wal"), 0u);
    Collected empty;
    EXPECT_EQ(replay_wal_full(dir / "db" / "wal", empty.apply()).value(), 0u);

    EXPECT_EQ(commit_one(**wal, 1).value(), 1u);
    EXPECT_EQ(commit_one(**wal, 2).value(), 2u);
    EXPECT_EQ(segment_bytes(dir / "db" / "wal" / "000001.wal"), 384u);

    // A reopened log continues the file; its seq starts again at 1.
    wal = Wal::open(dir / "db" / "wal");
    ASSERT_TRUE(wal);
    EXPECT_EQ(commit_one(**wal, 3).value(), 1u);
    EXPECT_EQ(segment_bytes(dir / "db" / "wal" / "000001.wal"), 576u);
}

TEST_F(WalWriter, OpenContinuesHighestSegment) {
    for (const char* name : {"000003.wal", "7.wal", "x.wal", "000002.WAL", "-1.wal"}) std::ofstream(dir / name) << "";
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    EXPECT_EQ((*wal)->current_segment_number(), 7u);
    ASSERT_TRUE(commit_one(**wal, 1));
    EXPECT_EQ(segment_bytes(dir / "7.wal"), 192u) << "the existing file of number 7 is continued";
    EXPECT_FALSE(fs::path_exists(dir / "000007.wal"));
}

TEST_F(WalWriter, SegmentZeroIsNeverCurrent) {
    std::ofstream(dir / "000000.wal") << "";
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    EXPECT_EQ((*wal)->current_segment_number(), 1u);
    EXPECT_TRUE(fs::path_exists(dir / "000001.wal"));
}

TEST_F(WalWriter, StagingErrors) {
    WalTransaction tx(1, kOpCreate, "engine");
    uint8_t three[3] = {1, 2, 3};
    auto backwards = tx.stage_delta(0, 10, 5, {});
    ASSERT_FALSE(backwards);
    EXPECT_EQ(backwards.error().display(), "wal: delta_to 5 < delta_from 10");
    auto range = tx.stage_delta(0, 0, 4, three);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().display(), "wal: delta range != bytes.len");
    EXPECT_EQ(tx.delta_count(), 0u);
    ASSERT_TRUE(tx.stage_delta(0, 7, 7, {})) << "an empty delta is fine";
    EXPECT_EQ(tx.record_len(), 56u + 24 + 12);
}

// The reader refuses a delta over 64 MiB, so the writer must never acknowledge one.
TEST_F(WalWriter, DeltaLimitIsTheReadersLimit) {
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    std::vector<uint8_t> big(kMaxDeltaSize + 1, 0x5A);
    WalTransaction tx(1, kOpCreate, "engine");
    auto over = tx.stage_delta(0, 0, kMaxDeltaSize + 1, big);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "wal: delta size 67108865 too large");
    ASSERT_TRUE((*wal)->commit(std::move(tx)));  // the refused delta left nothing behind
    EXPECT_EQ(segment_bytes(dir / "000001.wal"), 56u + 12);

    big.pop_back();
    WalTransaction at_limit(2, kOpCreate, "engine");
    ASSERT_TRUE(at_limit.stage_delta(0, 0, kMaxDeltaSize, big));
    ASSERT_TRUE((*wal)->commit(std::move(at_limit)));
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 2u);
    EXPECT_EQ(got.txs[1].deltas.at(0).bytes.size(), kMaxDeltaSize);
    EXPECT_TRUE(std::ranges::equal(got.txs[1].deltas[0].bytes, big));
}

// Deltas of one transaction around the sizes where its record grows into huge pages, some
// joined from pieces: each reads back byte for byte, in order, and the bytes stage_joined points
// at are the record's own, staged.
TEST_F(WalWriter, LargeDeltasReadBackExactly) {
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    const size_t sizes[] = {1, 65'535, 65'537, (size_t{2} << 20) - 40, (size_t{2} << 20) + 3, (size_t{3} << 20) + 7,
                            17};
    WalTransaction tx(9, kOpCreate, "engine");
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(payload(sizes[i], static_cast<uint8_t>(i * 41 + 3)));
        const auto& bytes = sent.back();
        if (i % 2 == 0) {
            ASSERT_TRUE(tx.stage_delta(i, 0, static_cast<uint32_t>(bytes.size()), bytes));
            continue;
        }
        const size_t cut = bytes.size() / 3;
        auto staged = tx.stage_joined(i, 0, {std::span(bytes).first(cut), std::span(bytes).subspan(cut)});
        ASSERT_TRUE(staged);
        EXPECT_TRUE(std::ranges::equal(*staged, bytes)) << "delta " << i;
    }
    ASSERT_TRUE((*wal)->commit(std::move(tx)));
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 1u);
    ASSERT_EQ(got.txs[0].deltas.size(), std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(got.txs[0].deltas[i].page_key(), i);
        EXPECT_TRUE(std::ranges::equal(got.txs[0].deltas[i].bytes, sent[i])) << "delta " << i;
    }
}

// Whole pages of the file's first `bytes` the kernel holds cached (mapping the file faults none in).
size_t cached_pages(const fs::Path& path, size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    auto file = fs::File::open(path, fs::OpenMode::ReadOnly);
    EXPECT_TRUE(file);
    void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file->fd(), 0);
    EXPECT_NE(at, MAP_FAILED);
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    EXPECT_EQ(::mincore(at, bytes, resident.data()), 0);
    ::munmap(at, bytes);
    return static_cast<size_t>(std::ranges::count_if(resident, [](unsigned char r) { return (r & 1) != 0; }));
}

// The log is read again only when it is replayed: a durable record of a MiB or more leaves the
// kernel's cache as its commit returns (but for the page the log's end falls in), and the bytes
// read back are those written. Kept, they grew the cache by every byte logged.
TEST_F(WalWriter, DurableRecordsLeaveTheKernelsCache) {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a memory file system's pages are its files: none can go";
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const fs::Path segment = dir / "000001.wal";
    for (uint64_t subject = 1; subject <= 3; ++subject) {
        ASSERT_TRUE(commit_one(**wal, subject, (size_t{1} << 20) + 11 * subject));
        const size_t whole = segment_bytes(segment) / page * page;
        EXPECT_EQ(cached_pages(segment, whole), 0u) << "after commit " << subject << ", of " << whole / page;
    }
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 3u);
    for (uint64_t subject = 1; subject <= 3; ++subject) {
        EXPECT_TRUE(std::ranges::equal(got.txs[subject - 1].deltas[0].bytes,
                                       payload((size_t{1} << 20) + 11 * subject, static_cast<uint8_t>(subject))));
    }
}

// A transaction and the heads and bodies of its deltas, kept for as long as it is.
struct Staged {
    std::vector<std::vector<uint8_t>> heads, bodies;
    WalTransaction tx{7, kOpCreate, "engine"};

    // A delta of the head then the body, copied whole or with the body left where it lies.
    Status add(uint64_t page_key, std::vector<uint8_t> head, std::vector<uint8_t> body, bool copy) {
        heads.push_back(std::move(head));
        bodies.push_back(std::move(body));
        if (copy) {
            ORVANEL_TRY(tx.stage_joined(page_key, 3, {heads.back(), bodies.back()}));
            return {};
        }
        return tx.stage_referenced(page_key, 3, heads.back(), bodies.back());
    }
};

// Many deltas with bodies: more pieces than one gathered call takes.
constexpr size_t kManyDeltas = 1500;

// A record whose bodies are written from where they lie is, byte for byte, the record the same
// deltas copied into it make (the commit time aside), around a call's limit on pieces too.
TEST_F(WalWriter, ReferencedBodiesMakeTheCopiedRecord) {
    std::vector<std::pair<size_t, size_t>> many;
    for (size_t i = 0; i < kManyDeltas; ++i) many.push_back({i % 3 == 0 ? 0 : 32, i % 7 == 0 ? 0 : 100 + i});
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, size_t>> shapes;
    };
    const Case cases[] = {
        {"one large body", {{32, (size_t{2} << 20) + 3}}},
        {"empty body", {{32, 0}}},
        {"head and body empty", {{0, 0}, {0, 9}}},
        {"many deltas", many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> records[2];
        for (const bool copy : {true, false}) {
            TempDir d;
            auto wal = Wal::open(d.path());
            ASSERT_TRUE(wal);
            Staged staged;
            for (size_t i = 0; i < c.shapes.size(); ++i) {
                auto [head, body] = c.shapes[i];
                ASSERT_TRUE(staged.add(i, payload(head, static_cast<uint8_t>(i * 5 + 1)),
                                       payload(body, static_cast<uint8_t>(i * 11 + 2)), copy));
            }
            const uint64_t len = staged.tx.record_len();
            ASSERT_TRUE((*wal)->commit(std::move(staged.tx)));
            records[copy] = fs::read_file(d / "000001.wal").value();
            ASSERT_EQ(records[copy].size(), len);
            std::fill_n(records[copy].begin() + 40, 8, 0);  // the commit time

            Collected got;
            ASSERT_EQ(replay_wal_full(d.path(), got.apply()).value(), 1u);
            ASSERT_EQ(got.txs[0].deltas.size(), staged.heads.size());
            for (size_t i = 0; i < staged.heads.size(); ++i) {
                std::vector<uint8_t> want = staged.heads[i];
                want.insert(want.end(), staged.bodies[i].begin(), staged.bodies[i].end());
                ASSERT_TRUE(std::ranges::equal(got.txs[0].deltas[i].bytes, want)) << "delta " << i;
            }
        }
        EXPECT_TRUE(records[0] == records[1]);
    }
}

// A gathered write cut short (here by the file size limit, at points inside a piece and on a
// piece's edge) goes on from the byte where it stopped: the record is the copied one.
TEST_F(WalWriter, AShortGatheredWriteGoesOnWhereItStopped) {
    const std::pair<size_t, size_t> shapes[] = {{32, 100'000}, {0, 5}, {32, 70'000}};
    const auto commit = [&](const fs::Path& folder, bool copy) -> Result<uint64_t> {
        ORVANEL_ASSIGN(auto wal, Wal::open(folder));
        Staged staged;
        for (size_t i = 0; i < std::size(shapes); ++i) {
            ORVANEL_TRY(staged.add(i, payload(shapes[i].first, static_cast<uint8_t>(i)),
                                   payload(shapes[i].second, static_cast<uint8_t>(i + 9)), copy));
        }
        return wal->commit(std::move(staged.tx));
    };
    TempDir copied;
    ASSERT_TRUE(commit(copied.path(), true));
    auto want = fs::read_file(copied / "000001.wal").value();
    std::fill_n(want.begin() + 40, 8, 0);  // the commit time

    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit unlimited = limit;
    // Inside the first owned piece, on the first body's first byte, inside it, inside the last
    // owned piece (the footer).
    for (const rlim_t cut : {rlim_t{60}, rlim_t{56 + 24 + 32}, rlim_t{50'000}, rlim_t{want.size() - 3}}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir d;
        limit.rlim_cur = cut;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        fs::faults::add({.op = fs::Op::Write, .path_contains = "000001.wal", .error = 0, .skip = 1, .hold = [&] {
                             setrlimit(RLIMIT_FSIZE, &unlimited);
                         }});
        auto committed = commit(d.path(), false);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_EQ(fs::faults::injected(), 1) << "the write was cut short and went on";
        fs::faults::clear();
        ASSERT_TRUE(committed) << committed.error().display();
        auto got = fs::read_file(d / "000001.wal").value();
        ASSERT_EQ(got.size(), want.size());
        std::fill_n(got.begin() + 40, 8, 0);
        EXPECT_TRUE(got == want);
    }
    sigaction(SIGXFSZ, &before, nullptr);
}

// A gathered record takes several calls: whichever call fails (a full disk, an I/O error), the
// commit fails, the segment is cut back to the records before it and the next commit lands
// there. A crash between two calls leaves a torn record that replay cuts, keeping those before.
TEST_F(WalWriter, AGatheredRecordTornAtAnyCallIsNeverKept) {
    std::vector<std::pair<size_t, size_t>> shapes;
    for (size_t i = 0; i < kManyDeltas; ++i) shapes.push_back({32, 200});
    const auto commit_many = [&](Wal& wal, uint64_t subject) -> Result<uint64_t> {
        Staged staged;
        staged.tx.set_subject(subject);
        for (size_t i = 0; i < shapes.size(); ++i) {
            ORVANEL_TRY(staged.add(i, payload(shapes[i].first, static_cast<uint8_t>(i)),
                                   payload(shapes[i].second, static_cast<uint8_t>(subject + i)), false));
        }
        return wal.commit(std::move(staged.tx));
    };
    // 2 * 1500 + 1 pieces: three calls of at most IOV_MAX.
    const int calls = static_cast<int>((2 * kManyDeltas + 1 + IOV_MAX - 1) / IOV_MAX);
    ASSERT_GE(calls, 2);
    const std::string seg = (dir / "000001.wal").string();
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    uint64_t subject = 1;
    ASSERT_TRUE(commit_many(**wal, subject));
    std::vector<uint64_t> acknowledged{subject};
    for (int call = 0; call < calls; ++call) {
        for (const int err : {ENOSPC, EIO}) {
            SCOPED_TRACE("call " + std::to_string(call) + " fails with " + std::to_string(err));
            const uint64_t size = segment_bytes(seg);
            fs::faults::add({fs::Op::Write, "000001.wal", err, call});
            auto failed = commit_many(**wal, ++subject);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().kind(), err == ENOSPC ? EngineError::Kind::DiskFull : EngineError::Kind::Io);
            EXPECT_EQ(fs::faults::injected(), 1);
            fs::faults::clear();
            EXPECT_EQ(segment_bytes(seg), size);
        }
        if (call == 0) continue;
        // The process dies before the call: a copy of the log as it is then.
        SCOPED_TRACE("crash before call " + std::to_string(call));
        TempDir crashed;
        const uint64_t size = segment_bytes(seg);
        uint64_t torn_size = 0;
        fs::faults::add({.op = fs::Op::Write, .path_contains = "000001.wal", .error = 0, .skip = call, .hold = [&] {
                             std::filesystem::copy(dir.path(), crashed.path(),
                                                   std::filesystem::copy_options::recursive);
                             torn_size = segment_bytes(crashed / "000001.wal");
                         }});
        ASSERT_TRUE(commit_many(**wal, ++subject));
        fs::faults::clear();
        EXPECT_GT(torn_size, size) << "earlier calls wrote part of the record";
        Collected got;
        ASSERT_EQ(replay_wal_full(crashed.path(), got.apply()).value(), acknowledged.size());
        EXPECT_EQ(got.subjects(), acknowledged);
        EXPECT_EQ(segment_bytes(crashed / "000001.wal"), size) << "the torn record is cut";
        acknowledged.push_back(subject);
    }
    ASSERT_TRUE(commit_many(**wal, ++subject));
    acknowledged.push_back(subject);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), acknowledged.size());
    EXPECT_EQ(got.subjects(), acknowledged);
    for (const auto& tx : got.txs) {
        ASSERT_EQ(tx.deltas.size(), kManyDeltas);
        EXPECT_TRUE(std::ranges::equal(tx.deltas.back().bytes.subspan(32),
                                       payload(200, static_cast<uint8_t>(tx.subject + kManyDeltas - 1))));
    }
}

// The production limit, on sparse files of exactly the sizes around it.
TEST_F(WalWriter, RotatesWhenSegmentReachesLimit) {
    struct Case {
        uint64_t existing;
        uint64_t expected_segment;
    };
    EXPECT_EQ(WalOptions{}.rotate_at_bytes, 268'435'456u);
    for (auto c : {Case{268'435'455, 1}, Case{268'435'456, 2}}) {
        TempDir d;
        ASSERT_TRUE(fs::File::open(d / "000001.wal", fs::OpenMode::Create).value().truncate(c.existing));
        auto wal = Wal::open(d.path());
        ASSERT_TRUE(wal);
        EXPECT_EQ(commit_one(**wal, 1).value(), 1u);
        EXPECT_EQ((*wal)->current_segment_number(), c.expected_segment) << c.existing;
        EXPECT_EQ(segment_bytes(d / segment_file_name(c.expected_segment)),
                  (c.expected_segment == 1 ? c.existing : 0) + 192);
    }
}

TEST_F(WalWriter, RotationWithSmallLimitAndReplayAcrossSegments) {
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 384});
    ASSERT_TRUE(wal);
    std::vector<uint64_t> seqs;
    for (uint64_t s = 1; s <= 5; ++s) seqs.push_back(commit_one(**wal, s).value());
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 1, 2, 1})) << "seq restarts with each segment";
    EXPECT_EQ(segment_bytes(dir / "000001.wal"), 384u);
    EXPECT_EQ(segment_bytes(dir / "000002.wal"), 384u);
    EXPECT_EQ(segment_bytes(dir / "000003.wal"), 192u);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 5u);
    EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(WalWriter, FailedRotationAppendsNothing) {
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 192});
    ASSERT_TRUE(wal);
    ASSERT_TRUE(commit_one(**wal, 1));
    fs::faults::add({fs::Op::Open, "000002.wal", EACCES});
    auto failed = commit_one(**wal, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ((*wal)->current_segment_number(), 1u);
    EXPECT_EQ(segment_bytes(dir / "000001.wal"), 192u);
    ASSERT_TRUE(commit_one(**wal, 3));
    EXPECT_EQ((*wal)->current_segment_number(), 2u);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 2u);
    EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 3}));
}

// A failed write or sync leaves the segment as it was: the next record starts where the failed
// one would have, and replay sees only acknowledged records.
// The storage counters see durable commits only, with their record bytes.
std::atomic<uint64_t> g_commits{0}, g_bytes{0};
void record_raise(storage_metrics::Counter counter, uint64_t by) {
    if (counter == storage_metrics::Counter::WalTxCommits) g_commits += by;
    if (counter == storage_metrics::Counter::WalBytesWritten) g_bytes += by;
}

TEST_F(WalWriter, FailedCommitRollsBack) {
    g_commits = 0;
    g_bytes = 0;
    storage_metrics::install(record_raise);
    const std::string seg = (dir / "000001.wal").string();
    struct Case {
        fs::Op op;
        int err;
        EngineError::Kind kind;
        std::string display;
    };
    const Case cases[] = {
        {fs::Op::Write, ENOSPC, EngineError::Kind::DiskFull, "disk full on " + seg},
        {fs::Op::Write, EIO, EngineError::Kind::Io, "I/O: Input/output error (os error 5)"},
        {fs::Op::Sync, EIO, EngineError::Kind::FsyncFailed,
         "fsync failed on " + seg + ": Input/output error (os error 5)"},
        {fs::Op::Sync, ENOSPC, EngineError::Kind::DiskFull, "disk full on " + seg},
    };
    uint64_t subject = 0;
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    std::vector<uint64_t> acknowledged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        ++subject;
        ASSERT_TRUE(commit_one(**wal, subject));
        acknowledged.push_back(subject);
        const uint64_t size = segment_bytes(seg);
        fs::faults::add({c.op, "000001.wal", c.err});
        auto failed = commit_one(**wal, ++subject);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), c.kind);
        EXPECT_EQ(failed.error().display(), c.display);
        EXPECT_EQ(segment_bytes(seg), size);
        fs::faults::clear();
    }
    auto next = commit_one(**wal, ++subject);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 5u) << "a failed commit gives its seq back";
    acknowledged.push_back(subject);
    EXPECT_EQ(segment_bytes(seg), 192u * acknowledged.size());
    EXPECT_EQ(g_commits.load(), acknowledged.size());
    EXPECT_EQ(g_bytes.load(), 192u * acknowledged.size());
    storage_metrics::install(nullptr);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), acknowledged.size());
    EXPECT_EQ(got.subjects(), acknowledged);
}

// The file layer retries an interrupted call, so an EINTR never fails a commit.
TEST_F(WalWriter, InterruptedCallsAreRetried) {
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    fs::faults::add({fs::Op::Write, "000001.wal", EINTR, 0, 3});
    fs::faults::add({fs::Op::Sync, "000001.wal", EINTR, 0, 2});
    ASSERT_TRUE(commit_one(**wal, 1));
    EXPECT_EQ(fs::faults::injected(), 5);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 1u);
}

// When even the cut of a failed record fails, the unacknowledged bytes must not end up in front
// of the next acknowledged record: the cut is retried before anything else is appended.
TEST_F(WalWriter, FailedRollbackIsFinishedBeforeTheNextAppend) {
    const std::string seg = (dir / "000001.wal").string();
    auto wal = Wal::open(dir.path());
    ASSERT_TRUE(wal);
    ASSERT_TRUE(commit_one(**wal, 1));
    fs::faults::add({fs::Op::Sync, "000001.wal", EIO});
    fs::faults::add({fs::Op::Truncate, "000001.wal", EIO});
    auto failed = commit_one(**wal, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "wal: rollback set_len(192) on " + seg + ": Input/output error (os error 5)");
    EXPECT_EQ(segment_bytes(seg), 384u) << "the written but unsynced record is still there";

    fs::faults::add({fs::Op::Truncate, "000001.wal", EIO});
    auto blocked = commit_one(**wal, 3);
    ASSERT_FALSE(blocked) << "nothing is appended while the cut keeps failing";
    EXPECT_EQ(segment_bytes(seg), 384u);

    EXPECT_EQ(commit_one(**wal, 4).value(), 2u);
    EXPECT_EQ(segment_bytes(seg), 384u);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), 2u);
    EXPECT_EQ(got.subjects(), (std::vector<uint64_t>{1, 4}));
}

TEST_F(WalWriter, ConcurrentCommitsAcrossRotations) {
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 1000});
    ASSERT_TRUE(wal);
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!commit_one(**wal, static_cast<uint64_t>(t * 1000 + i), 20 + i)) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Collected got;
    ASSERT_EQ(replay_wal_full(dir.path(), got.apply()).value(), uint64_t{kThreads * kEach});
    std::set<uint64_t> subjects;
    for (const auto& tx : got.txs) {
        subjects.insert(tx.subject);
        EXPECT_TRUE(std::ranges::equal(tx.deltas.at(0).bytes,
                                       payload(20 + tx.subject % 1000, static_cast<uint8_t>(tx.subject))));
    }
    EXPECT_EQ(subjects.size(), size_t{kThreads * kEach});
    EXPECT_GT((*wal)->current_segment_number(), 1u);
}

// A commit that finds its segment full while a commit that took it is still writing or syncing
// there waits for that one before it opens the next segment: a record in a later segment then
// always follows a finished one, so that a crash never leaves a torn record before it.
TEST_F(WalWriter, RotationWaitsForTheCommitsOfTheFullSegment) {
    auto wal = Wal::open(dir.path(), WalOptions{.rotate_at_bytes = 192});
    ASSERT_TRUE(wal);
    std::atomic<bool> first_syncing{false}, next_opened{false}, opened_while_syncing{false};
    // The first record's sync waits for the next segment to be opened (or a generous bound,
    // which is what a rotation that waits as it should leaves it to).
    fs::faults::add({.op = fs::Op::Sync, .path_contains = "000001.wal", .error = 0, .hold = [&] {
                         first_syncing = true;
                         const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                         while (!next_opened && std::chrono::steady_clock::now() < bound)
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         first_syncing = false;
                     }});
    fs::faults::add({.op = fs::Op::Open, .path_contains = "000002.wal", .error = 0, .hold = [&] {
                         opened_while_syncing = opened_while_syncing || first_syncing;
                         next_opened = true;
                     }});
    std::thread first([&] { EXPECT_TRUE(commit_one(**wal, 1)); });
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first_syncing && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread next([&] { EXPECT_TRUE(commit_one(**wal, 2)); });
    first.join();
    next.join();
    EXPECT_FALSE(opened_while_syncing) << "000002.wal was opened while a record of 000001.wal was being synced";
    EXPECT_EQ(segment_bytes(dir / "000001.wal"), 192u);
    EXPECT_EQ(segment_bytes(dir / "000002.wal"), 192u);
}

}  // namespace
}  // namespace orvanel::wal

// The group commit through both of its owners, the WAL and the episode journal: appends that
// arrive while a sync is in flight share the next sync and are numbered in write order; a
// failed sync fails every append it would have covered, the file ends before them and the next
// append works. The sync in flight is held in the file layer, and the waiters are seen queued
// behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "episode/journal.h"
#include "episode/record_fixture.h"
#include "support/held_sync.h"
#include "support/temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace orvanel {
namespace {

using orvanel::testing::eventually;
using orvanel::testing::HeldSync;
using orvanel::testing::TempDir;

// Commits of one record each to the WAL; an append's number is its log sequence.
struct WalLog {
    using Answer = uint64_t;
    static constexpr uint64_t kRecord = 192;  // one commit_one record

    explicit WalLog(const TempDir& dir) : dir(dir), wal(wal::Wal::open(dir.path()).value()) {}
    Result<Answer> append(uint64_t id) { return wal::testing::commit_one(*wal, id); }
    static uint64_t number(Answer a) { return a; }
    GroupCommit::Stats stats() const { return wal->group_stats(); }
    // The held sync is this folder's: the folder's name is in the segment's path.
    std::string sync_path_part() const { return dir.path().filename().string(); }
    std::string file() const { return (dir / "000001.wal").string(); }
    std::vector<uint64_t> replayed() const {
        wal::testing::Collected got;
        EXPECT_TRUE(wal::replay_wal_full(dir.path(), got.apply()));
        return got.subjects();
    }

    void expect_unseen_while_held(size_t written) const {
        EXPECT_EQ(wal::testing::segment_bytes(file()), written * kRecord)
            << "waiters write while the sync is in flight";
    }
    void expect_acknowledged(uint64_t, Answer) const {}
    void expect_all_durable(const std::vector<std::pair<uint64_t, uint64_t>>&) const {}
    void expect_failed(uint64_t id, const EngineError& e) const {
        EXPECT_EQ(e.kind(), EngineError::Kind::FsyncFailed) << id;
        EXPECT_EQ(e.display(), "fsync failed on " + file() + ": Input/output error (os error 5)") << id;
    }
    void expect_cut_back(const std::vector<uint64_t>& acknowledged) const {
        EXPECT_EQ(wal::testing::segment_bytes(file()), kRecord * acknowledged.size())
            << "the log ends before the failed ones";
    }

    const TempDir& dir;
    std::shared_ptr<wal::Wal> wal;
};

// Records appended to the episode journal; an append's number is its frame number.
struct JournalLog {
    using Answer = episode::JournalAppend;

    explicit JournalLog(const TempDir& dir) : path(dir / "episodes.journal") {
        journal = std::move(*episode::EpisodeJournal::open(
            path, {}, [this](uint32_t n, const episode::EpisodeRecord& r) { durable.emplace_back(n, r.ulid.low); }));
    }
    Result<Answer> append(uint64_t id) {
        const episode::EpisodeRecord* record;
        {
            std::lock_guard lock(mu);
            record = &records
                          .emplace(id, id == 1 ? episode::rec(1, 1000)
                                               : episode::rec(id, 1000 + static_cast<int64_t>(id), "agent", {id}))
                          .first->second;
        }
        return journal->append(*record);
    }
    static uint64_t number(const Answer& a) { return a.number; }
    GroupCommit::Stats stats() const { return journal->group_stats(); }
    std::string sync_path_part() const { return "episodes.journal"; }
    std::vector<uint64_t> replayed() const {
        std::vector<uint64_t> out;
        const auto records = episode::EpisodeJournal::replay(path).value();
        for (const auto& r : records) out.push_back(r.ulid.low);
        return out;
    }
    bool indexed(uint64_t id) const {
        return journal->read_index([&](const episode::EpisodeIndex& i) {
            return i.contains(episode::EpisodeUlid{id, 0});
        });
    }

    void expect_unseen_while_held(size_t written) const {
        EXPECT_FALSE(indexed(2));
        EXPECT_FALSE(indexed(written)) << "readers see a record only once it is on disk";
    }
    void expect_acknowledged(uint64_t id, const Answer& a) const {
        EXPECT_TRUE(a.written) << id;
        EXPECT_TRUE(indexed(id)) << id;
    }
    void expect_all_durable(const std::vector<std::pair<uint64_t, uint64_t>>& by_number) const {
        std::vector<std::pair<uint32_t, uint64_t>> expected(by_number.begin(), by_number.end());
        EXPECT_EQ(durable, expected) << "made visible in frame order";
        EXPECT_EQ(journal->next_frame_no(), by_number.size() + 1);
    }
    void expect_failed(uint64_t id, const EngineError& e) const {
        EXPECT_EQ(e.display(), "I/O: Input/output error (os error 5)") << id;
        EXPECT_FALSE(indexed(id)) << id;
    }
    void expect_cut_back(const std::vector<uint64_t>& acknowledged) const {
        uint64_t bytes = 0;
        for (uint64_t id : acknowledged)
            bytes += 5 + records.at(id).encoded_size();  // raw frames: length, flags, payload
        EXPECT_EQ(std::filesystem::file_size(path), bytes) << "cut back to the last durable frame";
        EXPECT_EQ(journal->next_frame_no(), acknowledged.size() + 1);
    }

    std::filesystem::path path;
    std::unique_ptr<episode::EpisodeJournal> journal;
    std::vector<std::pair<uint32_t, uint64_t>> durable;  // frame number, id, as the visitor saw them
    std::mutex mu;
    std::map<uint64_t, episode::EpisodeRecord> records;  // under mu while appenders run
};

template <typename Log>
class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        join();
        fs::faults::clear();
    }
    // A fresh, empty file.
    void reset() {
        join();
        results.clear();
        log.reset();
        dir = std::make_unique<TempDir>();
        log = std::make_unique<Log>(*dir);
    }

    // Appends `id` on a thread of its own; its answer lands in results[id].
    void start(uint64_t id) {
        auto* slot = &results.emplace(id, typename Log::Answer{}).first->second;
        threads.emplace_back([this, id, slot] { *slot = log->append(id); });
    }
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // A held sync for `first`, then `others` queued behind it: written, and waiting.
    void queue_behind_held_sync(HeldSync& held, uint64_t first, std::initializer_list<uint64_t> others) {
        start(first);
        held.wait_entered();
        for (uint64_t id : others) start(id);
        EXPECT_TRUE(eventually([&] {
            auto st = log->stats();
            return st.sync_running && st.waiting == others.size() && st.pending == others.size() + 1;
        }));
    }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Log> log;
    std::vector<std::thread> threads;
    std::map<uint64_t, Result<typename Log::Answer>> results;
};

using Logs = ::testing::Types<WalLog, JournalLog>;
class LogNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, WalLog> ? "Wal" : "Journal";
    }
};
TYPED_TEST_SUITE(GroupCommitTest, Logs, LogNames);

TYPED_TEST(GroupCommitTest, AppendsWaitingBehindASyncShareTheNextInWriteOrder) {
    auto& log = *this->log;
    ASSERT_EQ(TypeParam::number(log.append(1).value()), 1u);
    EXPECT_EQ(log.stats().syncs, 1u) << "an append alone syncs at once";

    HeldSync held(log.sync_path_part());
    this->queue_behind_held_sync(held, 2, {3, 4, 5});
    log.expect_unseen_while_held(5);

    held.release();
    this->join();
    EXPECT_EQ(log.stats().syncs, 3u) << "one sync for the three waiters";
    std::vector<std::pair<uint64_t, uint64_t>> by_number{{1, 1}};  // number, id
    for (auto& [id, r] : this->results) {
        ASSERT_TRUE(r) << r.error().display();
        log.expect_acknowledged(id, *r);
        by_number.emplace_back(TypeParam::number(*r), id);
    }
    std::ranges::sort(by_number);
    EXPECT_EQ(by_number[1], std::make_pair(uint64_t{2}, uint64_t{2})) << "the held append was written first";
    std::vector<uint64_t> in_number_order;
    for (size_t i = 0; i < by_number.size(); ++i) {
        EXPECT_EQ(by_number[i].first, i + 1) << "numbers are write order, without gaps";
        in_number_order.push_back(by_number[i].second);
    }
    log.expect_all_durable(by_number);
    EXPECT_EQ(log.replayed(), in_number_order) << "records whole and in number order";
}

// Whichever sync fails, every append it would have covered fails, and so does every append
// written behind it; the file ends at the last acknowledged record and the next append works.
TYPED_TEST(GroupCommitTest, FailedSyncFailsAllItsWaiters) {
    struct Case {
        const char* name;
        int held_error;   // the held sync (the first waiter's)
        int group_error;  // the sync shared by the waiters
        std::vector<uint64_t> acknowledged;
    };
    const Case cases[] = {
        {"the held sync fails", EIO, 0, {1}},
        {"the shared sync fails", 0, EIO, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->reset();
        auto& log = *this->log;
        ASSERT_TRUE(log.append(1));

        HeldSync held(log.sync_path_part(), c.held_error);
        if (c.group_error) fs::faults::add({fs::Op::Sync, log.sync_path_part(), c.group_error});
        this->queue_behind_held_sync(held, 2, {3, 4, 5});
        held.release();
        this->join();
        fs::faults::clear();

        std::vector<uint64_t> acknowledged{1};
        for (auto& [id, r] : this->results) {
            if (r) {
                acknowledged.push_back(id);
                continue;
            }
            log.expect_failed(id, r.error());
        }
        EXPECT_EQ(acknowledged, c.acknowledged);
        log.expect_cut_back(acknowledged);

        auto next = log.append(6);
        ASSERT_TRUE(next);
        EXPECT_EQ(TypeParam::number(*next), acknowledged.size() + 1) << "the failed appends gave their numbers back";
        acknowledged.push_back(6);
        EXPECT_EQ(log.replayed(), acknowledged);
    }
}

using WalGroupCommit = GroupCommitTest<WalLog>;

// A write that fails while earlier records wait for their sync cuts only its own bytes.
TEST_F(WalGroupCommit, FailedWriteAmongWaitersKeepsTheirRecords) {
    ASSERT_TRUE(log->append(1));
    HeldSync held("000001.wal");
    queue_behind_held_sync(held, 2, {3});
    fs::faults::add({fs::Op::Write, "000001.wal", ENOSPC});
    auto refused = log->append(4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_EQ(wal::testing::segment_bytes(log->file()), 3 * WalLog::kRecord);
    start(5);
    EXPECT_TRUE(eventually([&] { return log->stats().waiting == 2; }));
    held.release();
    join();
    for (auto& [subject, r] : results) EXPECT_TRUE(r) << subject;
    EXPECT_EQ(results.at(5).value(), 4u);
    EXPECT_EQ(log->replayed(), (std::vector<uint64_t>{1, 2, 3, 5}));
}

using JournalGroupCommit = GroupCommitTest<JournalLog>;

// An id whose frame waits for its sync is written once: a second append of it waits for that
// frame's outcome, and writes it only when the first one failed.
TEST_F(JournalGroupCommit, SameIdWaitsForTheFrameInFlight) {
    for (int held_error : {0, EIO}) {
        SCOPED_TRACE(held_error);
        reset();
        HeldSync held("episodes.journal", held_error);
        start(7);
        held.wait_entered();
        episode::EpisodeRecord again = episode::rec(7, 2000, "someone else");
        Result<episode::JournalAppend> second = episode::JournalAppend{};
        std::thread t([&] { second = log->journal->append(again); });
        EXPECT_TRUE(eventually([&] { return log->stats().waiting == 1; }));
        held.release();
        t.join();
        join();
        fs::faults::clear();

        ASSERT_TRUE(second) << second.error().display();
        EXPECT_EQ(results.at(7).has_value(), held_error == 0);
        EXPECT_EQ(second->written, held_error != 0);
        EXPECT_EQ(log->replayed(), std::vector<uint64_t>{7});
        EXPECT_EQ(log->journal->read_index([](const episode::EpisodeIndex& i) {
            return i.find(episode::EpisodeUlid{7, 0})->actor;
        }),
                  held_error == 0 ? "agent" : "someone else");
    }
}

}  // namespace
}  // namespace orvanel

// Commits that arrive while a sync is in flight share the next sync; a failed sync fails every
// record it would have covered, the log ends before them and the next commit works. The sync
// in flight is held in the file layer, and the waiters are seen queued behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "support/held_sync.h"
#include "support/temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace orvanel::wal {
namespace {

using namespace orvanel::wal::testing;
using orvanel::testing::HeldSync;
using orvanel::testing::TempDir;
using orvanel::testing::wait_for_state;

constexpr uint64_t kRecord = 192;  // one commit_one record

class WalGroupCommit : public ::testing::Test {
protected:
    void SetUp() override { wal = Wal::open(dir.path()).value(); }
    void TearDown() override {
        for (auto& t : threads) t.join();
        fs::faults::clear();
    }

    // Commits `subject` on a thread of its own; its result lands in results[subject].
    void start(uint64_t subject) {
        results.emplace(subject, Result<uint64_t>(0));
        threads.emplace_back([this, subject, slot = &results.at(subject)] { *slot = commit_one(*wal, subject); });
    }
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // A held sync for `first`, then `others` queued behind it: written, and waiting.
    void queue_behind_held_sync(HeldSync& held, uint64_t first, std::initializer_list<uint64_t> others) {
        start(first);
        held.wait_entered();
        for (uint64_t s : others) start(s);
        wait_for_state([&] {
            auto st = wal->group_stats();
            return st.sync_running && st.waiting == others.size() && st.pending == others.size() + 1;
        });
    }
    std::vector<uint64_t> replayed() {
        Collected got;
        EXPECT_TRUE(replay_wal_full(dir.path(), got.apply()));
        return got.subjects();
    }

    TempDir dir;
    std::shared_ptr<Wal> wal;
    std::vector<std::thread> threads;
    std::map<uint64_t, Result<uint64_t>> results;
    const std::string seg = (dir / "000001.wal").string();
};

TEST_F(WalGroupCommit, CommitsWaitingBehindASyncShareTheNext) {
    ASSERT_EQ(commit_one(*wal, 1).value(), 1u);
    EXPECT_EQ(wal->group_stats().syncs, 1u) << "a commit alone syncs at once";

    HeldSync held("000001.wal");
    queue_behind_held_sync(held, 2, {3, 4, 5});
    EXPECT_EQ(segment_bytes(seg), 5 * kRecord) << "waiters write while the sync is in flight";

    held.release();
    join();
    EXPECT_EQ(wal->group_stats().syncs, 3u) << "one sync for the three waiters";
    std::vector<std::pair<uint64_t, uint64_t>> by_seq;  // seq, subject
    for (auto& [subject, r] : results) {
        ASSERT_TRUE(r) << r.error().display();
        by_seq.emplace_back(*r, subject);
    }
    std::ranges::sort(by_seq);
    std::vector<uint64_t> in_seq_order{1};
    for (auto [seq, subject] : by_seq) in_seq_order.push_back(subject);
    EXPECT_EQ(by_seq.front(), std::make_pair(uint64_t{2}, uint64_t{2}));
    EXPECT_EQ(replayed(), in_seq_order) << "records whole and in seq order";
}

// Whichever sync fails, every commit it would have covered fails, and so does every commit
// written behind it; the log ends at the last acknowledged record and the next commit works.
TEST_F(WalGroupCommit, FailedSyncFailsAllItsWaiters) {
    struct Case {
        const char* name;
        int held_error;   // the held sync (the first commit's)
        int group_error;  // the sync shared by the waiters
        std::vector<uint64_t> acknowledged;
    };
    const Case cases[] = {
        {"the held sync fails", EIO, 0, {1}},
        {"the shared sync fails", 0, EIO, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        wal = Wal::open(d.path()).value();
        results.clear();
        const std::string path = (d / "000001.wal").string();
        ASSERT_TRUE(commit_one(*wal, 1));

        HeldSync held(d.path().filename().string(), c.held_error);
        if (c.group_error) fs::faults::add({fs::Op::Sync, d.path().filename().string(), c.group_error});
        queue_behind_held_sync(held, 2, {3, 4, 5});
        held.release();
        join();

        std::vector<uint64_t> acknowledged{1};
        for (auto& [subject, r] : results) {
            if (r) {
                acknowledged.push_back(subject);
                continue;
            }
            EXPECT_EQ(r.error().kind(), EngineError::Kind::FsyncFailed) << subject;
            EXPECT_EQ(r.error().display(), "fsync failed on " + path + ": Input/output error (os error 5)");
        }
        EXPECT_EQ(acknowledged, c.acknowledged);
        EXPECT_EQ(segment_bytes(path), kRecord * acknowledged.size()) << "the log ends before the failed ones";

        fs::faults::clear();
        auto next = commit_one(*wal, 6);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, acknowledged.size() + 1) << "the failed records gave their seqs back";
        acknowledged.push_back(6);
        Collected got;
        ASSERT_TRUE(replay_wal_full(d.path(), got.apply()));
        EXPECT_EQ(got.subjects(), acknowledged);
    }
}

// A write that fails while earlier records wait for their sync cuts only its own bytes.
TEST_F(WalGroupCommit, FailedWriteAmongWaitersKeepsTheirRecords) {
    ASSERT_TRUE(commit_one(*wal, 1));
    HeldSync held("000001.wal");
    queue_behind_held_sync(held, 2, {3});
    fs::faults::add({fs::Op::Write, "000001.wal", ENOSPC});
    auto refused = commit_one(*wal, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_EQ(segment_bytes(seg), 3 * kRecord);
    start(5);
    wait_for_state([&] { return wal->group_stats().waiting == 2; });
    held.release();
    join();
    for (auto& [subject, r] : results) EXPECT_TRUE(r) << subject;
    EXPECT_EQ(results.at(5).value(), 4u);
    EXPECT_EQ(replayed(), (std::vector<uint64_t>{1, 2, 3, 5}));
}

}  // namespace
}  // namespace orvanel::wal

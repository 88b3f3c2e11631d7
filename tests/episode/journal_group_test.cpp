// Appends that arrive while another append's sync is in flight share the next sync: frames are
// numbered in write order, become visible in that order once durable, and a failed sync fails
// every append it or a later sync would have covered. The sync in flight is held in the file
// layer and the waiters are seen queued behind it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "episode/journal.h"
#include "record_fixture.h"
#include "support/held_sync.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

using orvanel::testing::HeldSync;
using orvanel::testing::TempDir;
using orvanel::testing::wait_for_state;
namespace stdfs = std::filesystem;

class JournalGroupCommit : public ::testing::Test {
protected:
    void TearDown() override {
        join();
        fs::faults::clear();
    }
    void open() {
        durable.clear();
        journal = std::move(*EpisodeJournal::open(path, {}, [this](uint32_t n, const EpisodeRecord& r) {
            durable.emplace_back(n, r.ulid.low);
        }));
    }
    // Appends record `id` on a thread of its own; the answer lands in results[id].
    void start(uint64_t id) {
        const EpisodeRecord* record =
            &records.emplace(id, rec(id, 1000 + static_cast<int64_t>(id), "agent", {id})).first->second;
        Result<JournalAppend>* slot = &results.emplace(id, JournalAppend{}).first->second;
        threads.emplace_back([this, record, slot] { *slot = journal->append(*record); });
    }
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // The first append's sync held, `waiters` more appends written and queued behind it.
    void queue_behind_held_sync(HeldSync& held, uint64_t first, std::initializer_list<uint64_t> others,
                                size_t waiters) {
        start(first);
        held.wait_entered();
        for (uint64_t id : others) start(id);
        wait_for_state([&] { return journal->group_stats().waiting == waiters; });
    }
    bool indexed(uint64_t id) {
        return journal->read_index([&](const EpisodeIndex& i) { return i.contains(EpisodeUlid{id, 0}); });
    }
    std::vector<uint64_t> replayed_ids() {
        std::vector<uint64_t> out;
        const auto records = EpisodeJournal::replay(path).value();
        for (const auto& r : records) out.push_back(r.ulid.low);
        return out;
    }

    TempDir dir;
    stdfs::path path = dir / "episodes.journal";
    std::unique_ptr<EpisodeJournal> journal;
    std::vector<std::pair<uint32_t, uint64_t>> durable;  // frame number, id, as the visitor saw them
    std::map<uint64_t, EpisodeRecord> records;
    std::map<uint64_t, Result<JournalAppend>> results;
    std::vector<std::thread> threads;
};

TEST_F(JournalGroupCommit, AppendsWaitingBehindASyncShareTheNextInFrameOrder) {
    open();
    ASSERT_TRUE(journal->append(rec(1, 1000)));
    EXPECT_EQ(journal->group_stats().syncs, 1u) << "an append alone syncs at once";

    HeldSync held("episodes.journal");
    queue_behind_held_sync(held, 2, {3, 4, 5}, 3);
    EXPECT_FALSE(indexed(2));
    EXPECT_FALSE(indexed(5)) << "readers see a record only once it is on disk";
    held.release();
    join();

    EXPECT_EQ(journal->group_stats().syncs, 3u) << "one sync for the three waiters";
    std::vector<std::pair<uint32_t, uint64_t>> by_number{{1, 1}};
    for (auto& [id, r] : results) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->written);
        EXPECT_TRUE(indexed(id));
        by_number.emplace_back(r->number, id);
    }
    std::ranges::sort(by_number);
    EXPECT_EQ(durable, by_number) << "made visible in frame order";
    std::vector<uint64_t> in_frame_order;
    for (size_t i = 0; i < by_number.size(); ++i) {
        EXPECT_EQ(by_number[i].first, i + 1);
        in_frame_order.push_back(by_number[i].second);
    }
    EXPECT_EQ(replayed_ids(), in_frame_order) << "frame numbers are write order";
    EXPECT_EQ(journal->next_frame_no(), 6u);
}

TEST_F(JournalGroupCommit, FailedSyncFailsAllItsWaiters) {
    struct Case {
        const char* name;
        int held_error;
        int group_error;
        std::vector<uint64_t> acknowledged;
    };
    const Case cases[] = {
        {"the held sync fails", EIO, 0, {1}},
        {"the shared sync fails", 0, EIO, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(path);
        results.clear();
        records.clear();
        open();
        ASSERT_TRUE(journal->append(rec(1, 1000)));
        uint64_t durable_bytes = stdfs::file_size(path);

        HeldSync held("episodes.journal", c.held_error);
        if (c.group_error) fs::faults::add({fs::Op::Sync, "episodes.journal", c.group_error});
        queue_behind_held_sync(held, 2, {3, 4, 5}, 3);
        held.release();
        join();
        fs::faults::clear();

        std::vector<uint64_t> acknowledged{1};
        for (auto& [id, r] : results) {
            if (r) {
                acknowledged.push_back(id);
                durable_bytes += 5 + records.at(id).encoded_size();  // raw frames: length, flags, payload
                continue;
            }
            EXPECT_EQ(r.error().display(), "I/O: Input/output error (os error 5)") << id;
            EXPECT_FALSE(indexed(id)) << id;
        }
        EXPECT_EQ(acknowledged, c.acknowledged);
        EXPECT_EQ(stdfs::file_size(path), durable_bytes) << "cut back to the last durable frame";
        EXPECT_EQ(journal->next_frame_no(), acknowledged.size() + 1);

        auto next = journal->append(rec(6, 1006));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->number, acknowledged.size() + 1);
        acknowledged.push_back(6);
        EXPECT_EQ(replayed_ids(), acknowledged);
    }
}

// An id whose frame waits for its sync is written once: a second append of it waits for that
// frame's outcome, and writes it only when the first one failed.
TEST_F(JournalGroupCommit, SameIdWaitsForTheFrameInFlight) {
    for (int held_error : {0, EIO}) {
        SCOPED_TRACE(held_error);
        stdfs::remove(path);
        results.clear();
        records.clear();
        open();
        HeldSync held("episodes.journal", held_error);
        start(7);
        held.wait_entered();
        EpisodeRecord again = rec(7, 2000, "someone else");
        Result<JournalAppend> second = JournalAppend{};
        std::thread t([&] { second = journal->append(again); });
        wait_for_state([&] { return journal->group_stats().waiting == 1; });
        held.release();
        t.join();
        join();
        fs::faults::clear();

        ASSERT_TRUE(second) << second.error().display();
        EXPECT_EQ(results.at(7).has_value(), held_error == 0);
        EXPECT_EQ(second->written, held_error != 0);
        EXPECT_EQ(replayed_ids(), std::vector<uint64_t>{7});
        EXPECT_EQ(journal->read_index([](const EpisodeIndex& i) { return i.find(EpisodeUlid{7, 0})->actor; }),
                  held_error == 0 ? "agent" : "someone else");
    }
}

}  // namespace
}  // namespace orvanel::episode

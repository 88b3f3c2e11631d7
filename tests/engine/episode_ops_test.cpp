// Episode operations over an opened database: ids and sequences across restarts, the roll-up fed
// only by written episodes, query pages through the engine body, chains found through the index
// (cycles, the file not read), the co-change window rules and a large event's roll-up that
// holds up no other call.
#include "engine/file/ops/episode_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <numeric>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/env.h"
#include "engine/file/open.h"
#include "episode/journal.h"
#include "episode/record.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

using episode::EpisodeQuery;
using episode::EpisodeStreamFilter;

// The whole list's rows that pass the filter.
Result<std::vector<episode::EpisodeSummary>> listed(const Database& db, const EpisodeStreamFilter& filter) {
    auto slice = stream_episodes(db, filter, EpisodeListRange{});
    if (!slice) return fail(slice.error());
    return std::move(slice->rows);
}

class EpisodeOpsTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void TearDown() override { fs::faults::clear(); }

    void reopen() {
        db.reset();
        auto opened =
            open_database({.data_dir = dir.path(), .name = "db1", .page_cache_bytes = 0, .context = {.env = &no_env}});
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        db = *opened;
    }
    fs::Path journal() const { return db->episodes->journal_path(); }

    RecordEpisodeOutcome record(std::string actor, std::vector<uint64_t> subjects, U128 parent = {}, size_t payload = 0,
                                uint8_t intent = 1) {
        EpisodeInput in;
        in.actor = std::move(actor);
        for (uint64_t s : subjects) in.subject_rids.emplace_back(s);
        in.parent = parent;
        in.payload.assign(payload, 0xAB);
        in.intent = intent;
        auto r = record_episode(*db, in);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(RecordEpisodeOutcome{});
    }

    std::vector<U128> chain(U128 start, std::optional<U128> end = {}, uint32_t limit = 0) {
        auto r = get_episode_chain(*db, EpisodeChainQuery{start, end, limit});
        EXPECT_TRUE(r.has_value()) << r.error().display();
        std::vector<U128> ids;
        for (const auto& e : r.value_or(std::vector<ChainEpisode>{})) ids.push_back(e.id);
        return ids;
    }

    testing::TempDir dir;
    env::MapEnvironment no_env;
    std::shared_ptr<Database> db;
};

TEST_F(EpisodeOpsTest, RecordAndPublishFormIdsFromIntentIdsAndFrameNumbers) {
    const auto first = record("alice", {10, 11}, {}, 100);
    EXPECT_EQ(first.id, (U128{1, 100}));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.subject_count, 2u);
    EXPECT_EQ(first.conflict_class, ConflictClass::A);

    auto published = publish_intent(*db, IntentInput{"bob", {Rid(11)}, 2});
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->intent_id, 2u);
    EXPECT_NE(published->conflict_class, ConflictClass::A);  // rid 11 already carries an intent

    auto rows = listed(*db, EpisodeStreamFilter{});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].ulid, (episode::EpisodeUlid{1, 100}));
    EXPECT_EQ((*rows)[0].episode_id, 1u);
    EXPECT_EQ((*rows)[1].ulid, (episode::EpisodeUlid{2, 0}));
    EXPECT_EQ((*rows)[1].episode_id, 2u);
    EXPECT_EQ((*rows)[1].conflict_class, static_cast<uint8_t>(published->conflict_class));

    // The listing applies its four matching parts only: a subject rid selects nothing.
    auto by_actor = listed(*db, EpisodeStreamFilter{.actor = "bob", .subject_rid = 10});
    ASSERT_TRUE(by_actor.has_value());
    ASSERT_EQ(by_actor->size(), 1u);
    EXPECT_EQ((*by_actor)[0].actor, "bob");

    // Both fed the roll-up: rid 11 holds the event ids 1 (frame number) and 2 (intent id).
    auto activity = db->node_states->activity(11);
    ASSERT_TRUE(activity.has_value());
    EXPECT_EQ(activity->recent_events.to_vector(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(EpisodeOpsTest, EpisodesRecordedAcrossRestartsKeepDistinctIds) {
    const auto a = record("alice", {1});
    const auto b = record("alice", {1});
    ASSERT_TRUE(publish_intent(*db, IntentInput{"alice", {Rid(1)}, 1}).has_value());
    reopen();
    const auto c = record("alice", {1});
    auto d = publish_intent(*db, IntentInput{"alice", {Rid(1)}, 1});
    ASSERT_TRUE(d.has_value());

    EXPECT_EQ(c.sequence, 4u);
    for (U128 old : {a.id, b.id, U128{3, 0}}) {
        EXPECT_NE(c.id, old);
        EXPECT_NE((U128{d->intent_id, 0}), old);
    }
    auto rows = listed(*db, EpisodeStreamFilter{});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 5u);  // every one was written, none answered as already present
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ((*rows)[i].episode_id, i + 1);
}

// Ids and start times are stamped in the journal's append order: listed in that order, both
// rise, however the recording and publishing calls interleave.
TEST_F(EpisodeOpsTest, ConcurrentCallsListWithRisingIdsAndStartTimes) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((t + i) % 4 == 0) {
                    EXPECT_TRUE(publish_intent(*db, IntentInput{"p", {Rid(1)}, 1}).has_value());
                } else {
                    EpisodeInput in;
                    in.actor = "r";
                    in.subject_rids = {Rid(static_cast<uint64_t>(t))};
                    in.intent = 1;
                    EXPECT_TRUE(record_episode(*db, in).has_value());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    auto rows = listed(*db, EpisodeStreamFilter{});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), size_t{kThreads * kEach});
    int id_inversions = 0, time_inversions = 0;
    for (size_t i = 1; i < rows->size(); ++i) {
        id_inversions += (*rows)[i].ulid.low < (*rows)[i - 1].ulid.low;
        time_inversions += (*rows)[i].valid_from_micros < (*rows)[i - 1].valid_from_micros;
    }
    EXPECT_EQ(id_inversions, 0);
    EXPECT_EQ(time_inversions, 0);
}

TEST_F(EpisodeOpsTest, FailedJournalWriteKeepsTheIntentAndLeavesTheRollUpAlone) {
    fs::faults::add({fs::Op::Write, "episodes.journal", ENOSPC});
    EpisodeInput in;
    in.actor = "alice";
    in.subject_rids = {Rid(5), Rid(6)};
    in.intent = 1;
    auto failed = record_episode(*db, in);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_NE(failed.error().display().find("episodes.journal"), std::string::npos) << failed.error().display();
    EXPECT_EQ(db->intents->filings_on(5), 1u);
    EXPECT_EQ(db->node_states->recent_event_count(5), 0u);
    EXPECT_FALSE(db->node_states->activity(6).has_value());
    EXPECT_TRUE(listed(*db, EpisodeStreamFilter{})->empty());

    fs::faults::add({fs::Op::Write, "episodes.journal", EIO});
    EXPECT_FALSE(publish_intent(*db, IntentInput{"alice", {Rid(5)}, 1}).has_value());
    EXPECT_EQ(db->intents->filings_on(5), 2u);
    EXPECT_EQ(db->node_states->recent_event_count(5), 0u);

    // The journal is whole: the next write is frame 1 and survives a restart.
    const auto ok = record("alice", {5});
    EXPECT_EQ(ok.id.low, 3u);
    EXPECT_EQ(ok.sequence, 1u);
    EXPECT_EQ(db->node_states->recent_event_count(5), 1u);
    reopen();
    EXPECT_EQ(db->episodes->summary_count(), 1u);
}

TEST_F(EpisodeOpsTest, IntentOutsideOneToNineIsRefusedBeforeAnythingChanges) {
    for (uint8_t bad : {uint8_t{0}, uint8_t{10}, uint8_t{255}}) {
        EpisodeInput in;
        in.actor = "a";
        in.subject_rids = {Rid(1)};
        in.intent = bad;
        auto r = record_episode(*db, in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Episode);
        EXPECT_EQ(r.error().text(), "bad intent " + std::to_string(bad));
        EXPECT_FALSE(publish_intent(*db, IntentInput{"a", {Rid(1)}, bad}).has_value());
    }
    EXPECT_EQ(db->intents->size(), 0u);
    reopen();  // nothing unreadable reached the journal
    EXPECT_EQ(db->episodes->summary_count(), 0u);
}

TEST_F(EpisodeOpsTest, OverlongActorFailsWithTheEncoderErrorAndKeepsTheIntent) {
    EpisodeInput in;
    in.actor = std::string(65536, 'x');
    in.subject_rids = {Rid(1)};
    in.intent = 1;
    auto r = record_episode(*db, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "episode: actor exceeds 65535 bytes");
    EXPECT_EQ(db->intents->size(), 1u);
    EXPECT_EQ(db->node_states->recent_event_count(1), 0u);
}

// ---- queries through the engine body ----------------------------------------------------

std::vector<uint64_t> low_ids(const episode::EpisodeQueryPage& page) {
    std::vector<uint64_t> out;
    for (const auto& row : page.rows) out.push_back(row.ulid.low);
    return out;
}

TEST_F(EpisodeOpsTest, QueryPagesInIdOrderWithoutDuplicates) {
    for (int i = 0; i < 6; ++i) record(i % 2 ? "odd" : "even", {100, 200});
    record("other", {300});

    EpisodeQuery q;
    q.predicate.touched_rids = {200, 100, 200};  // each episode is a candidate three times
    q.limit = 3;
    auto first = query_episodes(*db, q);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(low_ids(*first), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(first->next_after.has_value());
    EXPECT_EQ(first->next_after->low, 3u);

    // The second page holds exactly a page's worth: no next position after it.
    q.after = first->next_after;
    auto second = query_episodes(*db, q);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(low_ids(*second), (std::vector<uint64_t>{4, 5, 6}));
    EXPECT_FALSE(second->next_after.has_value());

    q.after = episode::EpisodeUlid{1000, 0};  // past every id
    auto past = query_episodes(*db, q);
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->rows.empty());
    EXPECT_FALSE(past->next_after.has_value());

    EpisodeQuery by_actor;
    by_actor.predicate.actor_globs = {"o*"};
    by_actor.limit = 0;
    EXPECT_EQ(low_ids(*query_episodes(*db, by_actor)), (std::vector<uint64_t>{2, 4, 6, 7}));
}

// Writes a journal of `n` root episodes (ids 1..n, actor "bulk") as the database's own file,
// so that the open replays it: far quicker than n synced appends.
void write_journal(const fs::Path& path, uint64_t n) {
    std::vector<uint8_t> image;
    for (uint64_t i = 1; i <= n; ++i) {
        episode::EpisodeRecord r;
        r.header = episode::EpisodeRecord::header_at(1'000'000 + static_cast<int64_t>(i));
        r.ulid = {i, 0};
        r.actor = "bulk";
        r.subject_rids = {7};
        std::vector<uint8_t> payload;
        ASSERT_TRUE(r.encode(payload));
        const size_t at = image.size();
        image.resize(at + 5);
        store_le(image.data() + at, static_cast<uint32_t>(payload.size() + 1));
        image[at + 4] = 0;
        image.insert(image.end(), payload.begin(), payload.end());
    }
    ASSERT_TRUE(fs::write_file_atomic(path, image, fs::Path(path).concat(".tmp")));
}

TEST_F(EpisodeOpsTest, LimitZeroAndLimitsAboveTheMaximumMeanTheMaximumPage) {
    const auto path = journal();
    db.reset();
    write_journal(path, episode::kEpisodeQueryPageMax + 1);
    reopen();

    struct Case {
        uint32_t limit;
        size_t rows;
    };
    for (const Case c : {Case{0, 10'000}, Case{10'000, 10'000}, Case{10'001, 10'000},
                         Case{std::numeric_limits<uint32_t>::max(), 10'000}, Case{9'999, 9'999}}) {
        SCOPED_TRACE(c.limit);
        EpisodeQuery q;
        q.predicate.touched_rids = {7};
        q.limit = c.limit;
        auto page = query_episodes(*db, q);
        ASSERT_TRUE(page.has_value());
        ASSERT_EQ(page->rows.size(), c.rows);
        EXPECT_EQ(page->rows.back().ulid.low, c.rows);
        ASSERT_TRUE(page->next_after.has_value());
        q.after = page->next_after;
        EXPECT_EQ(query_episodes(*db, q)->rows.size(), 10'001 - c.rows);
    }
    // New episodes continue after the largest stored id.
    EXPECT_EQ(record("late", {7}).id.low, 10'002u);
}

// ---- chains ------------------------------------------------------------------------------

TEST_F(EpisodeOpsTest, ChainFollowsParentsToTheRootOrTheEndOrTheLimit) {
    const auto a = record("alice", {1, 2}, {}, 0, 3);
    const auto b = record("bob", {3}, a.id, 4);
    const auto c = record("carol", {}, b.id, 9);

    EXPECT_EQ(chain(c.id), (std::vector<U128>{c.id, b.id, a.id}));
    EXPECT_EQ(chain(c.id, b.id), (std::vector<U128>{c.id, b.id}));
    EXPECT_EQ(chain(c.id, {}, 2), (std::vector<U128>{c.id, b.id}));
    EXPECT_EQ(chain(c.id, U128{999, 0}), (std::vector<U128>{c.id, b.id, a.id}));
    EXPECT_TRUE(chain(U128{999, 0}).empty());

    auto rows = get_episode_chain(*db, EpisodeChainQuery{b.id, {}, 0});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    const ChainEpisode& row = (*rows)[0];
    EXPECT_EQ(row.parent, a.id);
    EXPECT_EQ(row.actor, "bob");
    EXPECT_EQ(row.subject_rids, (std::vector<Rid>{Rid(3)}));
    EXPECT_TRUE(row.propagation_rids.empty());
    EXPECT_EQ(row.intent, 1);
    EXPECT_EQ(row.conflict_class, b.conflict_class);
    EXPECT_EQ(row.record_trailer, 0u);
    EXPECT_GT(row.valid_from, 0);
    EXPECT_EQ((*rows)[1].intent, 3);
    EXPECT_EQ((*rows)[1].subject_rids, (std::vector<Rid>{Rid(1), Rid(2)}));
}

TEST_F(EpisodeOpsTest, ChainWithACycleVisitsEachEpisodeOnce) {
    // Ids are (intent id, payload length) and intent ids count from 1 here, so the second
    // episode's id is known before the first is written: x's parent is y, y's parent is x.
    const U128 y_id{2, 5};
    const auto x = record("x", {}, y_id, 3);
    const auto y = record("y", {}, x.id, 5);
    ASSERT_EQ(y.id, y_id);
    EXPECT_EQ(chain(x.id), (std::vector<U128>{x.id, y.id}));
    EXPECT_EQ(chain(y.id), (std::vector<U128>{y.id, x.id}));
}

TEST_F(EpisodeOpsTest, ChainIsFoundThroughTheIndexNotTheFile) {
    const auto a = record("alice", {1});
    const auto b = record("alice", {1}, a.id);

    // A torn or undecodable tail, or no file at all, leaves the durable episodes' chain as it
    // was: the walk never reads the journal file.
    {
        auto f = fs::File::open(journal(), fs::OpenMode::ReadWrite);
        ASSERT_TRUE(f.has_value());
        const std::vector<uint8_t> junk{10, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // a whole frame, short record
        ASSERT_TRUE(f->write_all_at(junk, *f->size()));
    }
    EXPECT_EQ(chain(b.id), (std::vector<U128>{b.id, a.id}));
    ASSERT_TRUE(fs::remove_file(journal()));
    EXPECT_EQ(chain(b.id), (std::vector<U128>{b.id, a.id}));
    EXPECT_FALSE(fs::path_exists(journal()));
}

// ---- node state and co-change --------------------------------------------------------------

// A large event is rolled up in steps: held between two of them, it lets other recordings
// through, on other rids and on a rid it has already filed.
TEST_F(EpisodeOpsTest, ALargeEventsRollUpHoldsUpNoOtherRecording) {
    std::atomic<bool> held{false}, release{false};
    db->node_states->set_step_hook([&](size_t filed) {
        if (filed != coord::NodeStateRollup::kNodesPerStep) return;
        held = true;
        testing::eventually([&] { return release.load(); });
    });
    std::vector<uint64_t> many(20'000);
    std::iota(many.begin(), many.end(), 1);
    std::thread large([&] { record("fleet", many); });
    ASSERT_TRUE(testing::eventually([&] { return held.load(); }));

    std::atomic<bool> others_done{false};
    std::thread others([&] {
        record("solo", {50'000, 50'001});
        record("solo", {1});
        others_done = true;
    });
    const bool passed = testing::eventually([&] { return others_done.load(); });
    release = true;
    large.join();
    others.join();
    EXPECT_TRUE(passed) << "a recording waited for the whole of a large event";
    EXPECT_EQ(db->node_states->recent_event_count(1), 2u);
    EXPECT_EQ(db->node_states->recent_event_count(20'000), 1u);
    EXPECT_EQ(db->node_states->activity(50'000)->partners[0].rid, 50'001u);
}

TEST(CoChangeWindow, OnlyBothBoundsWithAPositiveSpanMakeAWindow) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t since;
        std::optional<int64_t> until;
        std::optional<int64_t> window;
    };
    for (const Case c :
         {Case{1'000, 61'000, 60'000}, Case{1'000, std::nullopt, std::nullopt}, Case{1'000, 1'000, std::nullopt},
          Case{1'000, 999, std::nullopt}, Case{kMin, 61'000, std::nullopt}, Case{0, 5, 5}, Case{-10, 10, 20},
          Case{-5, kMax, kMax}, Case{kMin + 1, kMax, kMax}, Case{kMax, kMin + 1, std::nullopt}}) {
        SCOPED_TRACE(::testing::Message() << c.since << " " << c.until.value_or(-1));
        EXPECT_EQ(co_change_window_micros(c.since, c.until), c.window);
    }
}

TEST_F(EpisodeOpsTest, CoChangeRowsCarryScoresFallbacksAndTheEventCount) {
    // Node 1 changed with 2 three times (the last at t = 100,000), with 3 once at t = 1,000 and
    // with 4 once at t = 0: a partner without a time shows the node's newest event id instead.
    auto& rollup = *db->node_states;
    const std::vector<uint64_t> n12{1, 2}, n13{1, 3}, n14{1, 4};
    rollup.record(11, 1, ConflictClass::A, n12, 50'000);
    rollup.record(12, 1, ConflictClass::A, n12, 90'000);
    rollup.record(13, 1, ConflictClass::A, n12, 100'000);
    rollup.record(14, 1, ConflictClass::A, n13, 1'000);
    rollup.record(15, 1, ConflictClass::A, n14, 0);

    auto all = get_co_change_context(*db, CoChangeQuery{Rid(1), 10, 0, std::nullopt, 0.0f});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->recent_event_count, 5u);
    ASSERT_EQ(all->partners.size(), 3u);
    EXPECT_EQ(all->partners[0], (CoChangeEntry{Rid(2), 3, 100'000, 3.0f}));
    EXPECT_EQ(all->partners[1], (CoChangeEntry{Rid(3), 1, 1'000, 1.0f}));
    EXPECT_EQ(all->partners[2], (CoChangeEntry{Rid(4), 1, 15, 1.0f}));

    struct Case {
        CoChangeQuery q;
        std::vector<uint64_t> partners;
    };
    const std::vector<Case> cases{
        {{Rid(1), 10, 1'000, 61'000, 0.0f}, {2}},            // window 60,000 before t = 100,000
        {{Rid(1), 10, 1'000, 1'000, 0.0f}, {2, 3, 4}},       // empty span: no window
        {{Rid(1), 10, INT64_MIN, 61'000, 0.0f}, {2, 3, 4}},  // no lower bound: no window
        {{Rid(1), 10, 0, 99'000, 0.0f}, {2, 3}},             // reaches back to t = 1,000
        {{Rid(1), 10, 0, std::nullopt, 2.0f}, {2}},          // minimum score
        {{Rid(1), 1, 0, std::nullopt, 0.0f}, {2}},           // top count
        {{Rid(1), 0, 0, std::nullopt, 0.0f}, {}},            // top count 0 is taken as given
        {{Rid(1), 10, -5, INT64_MAX, 0.0f}, {2, 3, 4}},      // a window wider than any time
        {{Rid(9), 10, 0, std::nullopt, 0.0f}, {}},           // unknown node
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.q.rid.raw() << " " << c.q.top_n << " " << c.q.since_micros);
        auto got = get_co_change_context(*db, c.q);
        ASSERT_TRUE(got.has_value());
        std::vector<uint64_t> ids;
        for (const auto& p : got->partners) ids.push_back(p.partner.raw());
        EXPECT_EQ(ids, c.partners);
    }
    EXPECT_EQ(get_co_change_context(*db, CoChangeQuery{Rid(9), 10, 0, std::nullopt, 0.0f})->recent_event_count, 0u);

    // Nothing in the system stores a node state: every node answers none.
    for (uint64_t rid : {1, 9}) {
        auto state = get_node_state(*db, Rid(rid));
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(*state, nullptr);
    }
}

}  // namespace
}  // namespace orvanel::engine

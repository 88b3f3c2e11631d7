// Episode store: open into summaries and query index, appends, listing, restarts.
#include "episode/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "episode/intents.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// The subject is derived from the low half of the id, so a test can tell which episode a stored
// record came from: id 2 has subject 20.
NewEpisode episode(uint64_t lo, uint64_t hi = 0, std::string actor = "agent", uint8_t intent = 2) {
    return NewEpisode{.ulid = {lo, hi},
                      .parent_ulid = {},
                      .actor = std::move(actor),
                      .intent = intent,
                      .conflict_class = ConflictClass::A,
                      .subject_rids = {lo * 10},
                      .propagation_rids = {}};
}

// Gives null when the store does not open, after recording the failure with its error text. Tests
// that go on to use the pointer depend on the open having worked.
std::unique_ptr<EpisodeStore> open_store(const stdfs::path& dir) {
    auto s = EpisodeStore::open_episode_journal(dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? std::move(*s) : nullptr;
}

// Reduces rows to their episode numbers, so a test can compare which rows came back and in what
// order without naming times.
std::vector<uint32_t> ordinals(const std::vector<EpisodeSummary>& rows) {
    std::vector<uint32_t> out;
    for (const auto& r : rows) out.push_back(r.episode_id);
    return out;
}
using Ordinals = std::vector<uint32_t>;

// The test creates neither db nor episodes, so opening has to make the whole path as well as the
// journal file. Frame numbers start at 1, which leaves 0 free to mean that an append stored
// nothing.
TEST(EpisodeStore, NewDatabaseStartsEmpty) {
    TempDir dir;
    auto store = open_store(dir / "db" / "episodes");
    ASSERT_TRUE(store);
    EXPECT_TRUE(stdfs::exists(dir / "db" / "episodes" / "episodes.journal"));
    EXPECT_EQ(store->journal().next_frame_no(), 1u);
    EXPECT_TRUE(store->list_episodes({}).empty());
    EXPECT_EQ(store->read_query_index([](const EpisodeIndex& i) { return i.size(); }), 0u);
    EXPECT_EQ(store->next_intent_id(), 1u);
}

TEST(EpisodeStore, AppendsSurviveARestartInJournalOrder) {
    TempDir dir;
    std::vector<EpisodeSummary> before;
    {
        auto store = open_store(dir.path());
        for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(*store->append_episode(episode(i, 0, "a" + std::to_string(i))), i);
        before = store->list_episodes({});
        EXPECT_EQ(ordinals(before), (Ordinals{1, 2, 3}));
        // Not strictly less: appends in quick succession may get the same microsecond.
        EXPECT_LE(before[0].valid_from_micros, before[2].valid_from_micros);
        // The bound also pins the unit, as a current time in seconds or milliseconds would be far
        // below it.
        EXPECT_GT(before[0].valid_from_micros, 1'600'000'000'000'000);
    }
    auto store = open_store(dir.path());
    // Whole rows are compared, times included, so a reopened store must take the times from the
    // journal rather than stamp the episodes anew.
    EXPECT_EQ(store->list_episodes({}), before);
    EXPECT_EQ(store->read_query_index([](const EpisodeIndex& i) {
        return i.find(EpisodeUlid{2, 0})->subject_rids;
    }),
              std::vector<uint64_t>{20});
    EXPECT_EQ(*store->append_episode(episode(4)), 4u);
}

// Filters narrow the list but leave journal order as it is. The last case fixes that a subject or
// a repository id given here does not narrow it: no episode has subject 999, yet all three rows
// return.
TEST(EpisodeStore, ListFilters) {
    TempDir dir;
    auto store = open_store(dir.path());
    store->append_episode(episode(1, 0, "ann", 2));
    store->append_episode(episode(2, 0, "bob", 5));
    store->append_episode(episode(3, 0, "ann", 7));
    const int64_t t = store->list_episodes({})[1].valid_from_micros;
    // The second episode has exactly time t, yet a window from t to t returns nothing, so the two
    // bounds are not both inclusive.
    EXPECT_EQ(ordinals(store->list_episodes({.since_micros = t, .until_micros = t})), Ordinals{});
    EXPECT_EQ(ordinals(store->list_episodes({.actor = "ann"})), (Ordinals{1, 3}));
    EXPECT_EQ(ordinals(store->list_episodes({.intents = std::vector<uint8_t>{2, 5}})), (Ordinals{1, 2}));
    EXPECT_EQ(ordinals(store->list_episodes({.subject_rid = 999, .repo_id = "x"})), (Ordinals{1, 2, 3}));
}

// Ids built from intent ids must not repeat stored ones after a restart: a repeat would be
// dropped by the journal while the caller is told it succeeded.
TEST(EpisodeStore, RestartKeepsNewEpisodeIdsDistinct) {
    TempDir dir;
    std::vector<EpisodeUlid> ids;
    // Each round stands for one process. Intent ids run 1 and 2, then 3 and 4, then 5 and 6, which
    // is why the store proposes 7 at the end.
    for (int run = 0; run < 3; ++run) {
        auto store = open_store(dir.path());
        // The registry keeps its counter in memory, so it has to be seeded from the store.
        // Starting again at 1 would produce id {1, 0} a second time in the second round.
        IntentRegistry registry(store->next_intent_id());
        for (int i = 0; i < 2; ++i) {
            auto [intent_id, cls] = registry.register_intent("agent", 2, {1});
            EpisodeUlid id{intent_id, 0};
            // The 0 is only a filler; the id built from the intent id replaces it before the
            // append.
            NewEpisode e = episode(0);
            e.ulid = id;
            e.conflict_class = cls;
            auto n = store->append_episode(std::move(e));
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, store->summary_count());  // a fresh frame every time
            ids.push_back(id);
        }
    }
    // Sorting puts equal ids next to each other, which adjacent_find needs in order to see a
    // repeat.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    auto store = open_store(dir.path());
    EXPECT_EQ(store->list_episodes({}).size(), 6u);
    EXPECT_EQ(store->next_intent_id(), 7u);
}

// A repeated id is reported as success with number 0, not as an error, so a caller has to look at
// the value to learn that nothing was written. The first actor stays in the index, and the next
// frame number remains 2.
TEST(EpisodeStore, TrueDuplicateAddsNoRowAndKeepsTheIndexedRecord) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_EQ(*store->append_episode(episode(5, 0, "first")), 1u);
    auto again = store->append_episode(episode(5, 0, "second"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(store->summary_count(), 1u);
    EXPECT_EQ(store->read_query_index([](const EpisodeIndex& i) { return i.find(EpisodeUlid{5, 0})->actor; }), "first");
    EXPECT_EQ(store->journal().next_frame_no(), 2u);
}

TEST(EpisodeStore, ErrorsLeaveNoTrace) {
    TempDir dir;
    auto store = open_store(dir.path());
    NewEpisode e = episode(1);
    // One byte over the actor limit. The refusal must come before the summaries or the journal
    // change, so the row count and the next frame number are checked afterwards.
    e.actor.assign(65536, 'a');
    auto r = store->append_episode(std::move(e));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "episode: actor exceeds 65535 bytes");
    EXPECT_EQ(store->summary_count(), 0u);
    EXPECT_EQ(store->journal().next_frame_no(), 1u);

    // A folder that cannot be made: Io.
    std::ofstream(dir / "file") << "x";
    // The parent is a regular file, so no folder can be created below it.
    auto bad = EpisodeStore::open_episode_journal(dir / "file" / "episodes");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), EngineError::Kind::Io);
}

// Losing the last 3 bytes damages only the third frame. Opening must succeed with the two whole
// frames, and the lost episode must be missing from both the list and the query index.
TEST(EpisodeStore, TornTailOpensWithTheFramesBeforeIt) {
    TempDir dir;
    {
        auto store = open_store(dir.path());
        for (uint64_t i = 1; i <= 3; ++i) store->append_episode(episode(i));
    }
    const auto journal = dir / "episodes.journal";
    stdfs::resize_file(journal, stdfs::file_size(journal) - 3);
    auto store = open_store(dir.path());
    EXPECT_EQ(ordinals(store->list_episodes({})), (Ordinals{1, 2}));
    EXPECT_FALSE(store->read_query_index([](const EpisodeIndex& i) { return i.contains(EpisodeUlid{3, 0}); }));
    // The lost id counts as new again: the append returns frame 3 and not the 0 of a duplicate.
    EXPECT_EQ(*store->append_episode(episode(3)), 3u);
    // A second open reads the file afresh and finds all three rows, so the new frame was not
    // written behind leftover bytes that would hide it.
    EXPECT_EQ(ordinals(open_store(dir.path())->list_episodes({})), (Ordinals{1, 2, 3}));
}

}  // namespace
}  // namespace orvanel::episode

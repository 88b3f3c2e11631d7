// Episode query engine: candidate rules against a brute-force filter, ordering, duplicates,
// paging and page sizes, time ranges up to the whole signed 64-bit span.
#include "episode/query.h"

#include <gtest/gtest.h>

#include "record_fixture.h"

#include <algorithm>
#include <limits>

#include "episode/store.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

using V = std::vector<uint64_t>;
using Range = std::pair<int64_t, int64_t>;
constexpr int64_t kBucket = kEpisodeBucketMicros;

V ids(const EpisodeQueryPage& page) {
    V out;
    for (const auto& row : page.rows) out.push_back(row.ulid.low);
    return out;
}

// Every matching stored record, ascending by id: what any page sequence must add up to.
std::vector<EpisodeSummary> brute_force(const EpisodeIndex& index, const EpisodePredicate& p) {
    std::vector<EpisodeSummary> out;
    for (const auto& id : index.all_ulids())
        if (p.matches(*index.find(id))) out.push_back(summary_of(*index.find(id)));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ulid < b.ulid; });
    return out;
}

// Pages through the query with the given limit, checking each page's shape on the way.
std::vector<EpisodeSummary> all_pages(const EpisodeIndex& index, EpisodeQuery q) {
    std::vector<EpisodeSummary> out;
    const size_t size = episode_page_size(q.limit);
    for (;;) {
        EpisodeQueryPage page = run_episode_query(q, index);
        EXPECT_LE(page.rows.size(), size);
        out.insert(out.end(), page.rows.begin(), page.rows.end());
        if (!page.next_after) return out;
        EXPECT_EQ(page.rows.size(), size);
        EXPECT_EQ(*page.next_after, page.rows.back().ulid);
        q.after = page.next_after;
    }
}

// A mixed index: ids filed out of order, times across negative and positive buckets, repeated
// rids, a record filed twice and one replaced by a record with other keys.
EpisodeIndex mixed_index() {
    EpisodeIndex index;
    uint64_t seed = 99;
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
    const char* actors[] = {"alice", "alina", "bob", "", "al", "\xC3\xA9ve"};
    for (int i = 0; i < 400; ++i) {
        const uint64_t id = 1 + next() % 100'000;
        std::vector<uint64_t> subjects, props;
        for (uint64_t k = next() % 3; k > 0; --k) subjects.push_back(next() % 12);
        for (uint64_t k = next() % 3; k > 0; --k) props.push_back(next() % 12);
        const int64_t t = static_cast<int64_t>(next() % (40 * kBucket)) - 20 * kBucket;
        index.insert(rec(id, t, actors[next() % 6], subjects, props, uint8_t(1 + next() % 9),
                         static_cast<ConflictClass>(next() % 4)));
    }
    index.insert(rec(7, 5, "bob", {3}));
    index.insert(rec(7, 5, "bob", {3}));  // filed twice: bucket lists it twice
    index.insert(rec(8, 6, "alice", {4}, {}, 2));
    index.insert(rec(8, 9 * kBucket, "carol", {5}, {}, 3));  // replaces: stale actor, rid, bucket, intent
    return index;
}

TEST(EpisodeQuery, EveryCandidateRuleAgreesWithBruteForce) {
    const EpisodeIndex index = mixed_index();
    const EpisodePredicate cases[] = {
        {},
        {.actor_globs = {"alice"}},
        {.actor_globs = {"alice", "bob", "alice"}},
        {.actor_globs = {"al*"}},
        {.actor_globs = {"al?ce", "bob"}},  // one wildcard: not the actor map
        {.actor_globs = {""}},
        {.actor_globs = {"*"}},
        {.actor_globs = {"??"}},
        {.actor_globs = {"carol"}},
        {.actor_globs = {"alice"}, .intents = {2}},  // stale actor entry of id 8
        {.intents = {2, 2, 5}},
        {.intents = {3}, .conflict_classes = {1, 2}},
        {.touched_rids = {3, 3, 4}},
        {.touched_rids = {4}},  // stale rid entry of id 8
        {.actor_globs = {"b*"}, .touched_rids = {1, 2, 3}},
        {.touched_rids = {999}},
        {.conflict_classes = {0, 3}},
        {.time_range = Range{-3 * kBucket, 2 * kBucket + 17}},
        {.time_range = Range{0, 1}},
        {.time_range = Range{-1, 0}},
        {.time_range = Range{5, 5}},
        {.time_range = Range{10, -10}},
        {.time_range = Range{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
        {.time_range = Range{std::numeric_limits<int64_t>::min(), 0}},
        {.actor_globs = {"a*"}, .time_range = Range{-20 * kBucket, 0}},
        {.actor_globs = {"*"},
         .intents = {1, 9},
         .touched_rids = {0, 11},
         .time_range = Range{-kBucket, 30 * kBucket},
         .conflict_classes = {1}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        const auto expected = brute_force(index, cases[c]);
        for (uint32_t limit : {0u, 3u, 50u}) {
            SCOPED_TRACE(::testing::Message() << "case " << c << " limit " << limit);
            EXPECT_EQ(all_pages(index, {.predicate = cases[c], .limit = limit}), expected);
        }
    }
}

TEST(EpisodeQuery, RowsAreSummariesInIdOrderWithDuplicatesRemoved) {
    EpisodeIndex index;
    EpisodeRecord high = rec(0, 50, "h", {1});
    high.ulid = EpisodeUlid{0, 1};  // 2^64: sorts after every id with a zero high half
    high.header.episode_id = 42;
    index.insert(high);
    index.insert(rec(UINT64_MAX, 40, "m", {1, 2}));  // two touched rids as subjects
    index.insert(rec(3, 30, "l", {2}, {1}));         // one as subject, one as propagation
    index.insert(rec(5, 20, "x", {9}));
    index.insert(rec(5, 20, "x", {9}));  // twice in its bucket list

    auto page = run_episode_query({.predicate = {.touched_rids = {1, 2, 1}}}, index);
    EXPECT_EQ(ids(page), (V{3, UINT64_MAX, 0}));
    EXPECT_FALSE(page.next_after);
    EXPECT_EQ(page.rows.back(), (EpisodeSummary{{0, 1}, "h", 50, 42, 1, 1}));

    EXPECT_EQ(ids(run_episode_query({.predicate = {.time_range = Range{0, 100}}}, index)), (V{3, 5, UINT64_MAX, 0}));
    EXPECT_EQ(ids(run_episode_query({.predicate = {.actor_globs = {"x", "x"}}}, index)), V{5});
    EXPECT_EQ(ids(run_episode_query({.predicate = {.intents = {1, 1}, .conflict_classes = {1}}}, index)),
              (V{3, 5, UINT64_MAX, 0}));
    EXPECT_TRUE(run_episode_query({}, EpisodeIndex{}).rows.empty());
}

TEST(EpisodeQuery, PagingPositionsAndExactPages) {
    EpisodeIndex index;
    for (uint64_t id : {40, 10, 30, 20, 50, 60}) index.insert(rec(id, static_cast<int64_t>(id), id <= 40 ? "p" : "q"));
    const EpisodePredicate p{.actor_globs = {"p"}};  // exactly four matches

    auto first = run_episode_query({.predicate = p, .limit = 4}, index);
    EXPECT_EQ(ids(first), (V{10, 20, 30, 40}));
    EXPECT_FALSE(first.next_after);  // a page holding exactly the rest needs no further request

    first = run_episode_query({.predicate = p, .limit = 2}, index);
    EXPECT_EQ(ids(first), (V{10, 20}));
    EXPECT_EQ(first.next_after, (EpisodeUlid{20, 0}));
    auto second = run_episode_query({.after = first.next_after, .predicate = p, .limit = 2}, index);
    EXPECT_EQ(ids(second), (V{30, 40}));
    EXPECT_FALSE(second.next_after);

    // The position need not be a stored id; one at or past the last match gives an empty page.
    EXPECT_EQ(ids(run_episode_query({.after = EpisodeUlid{25, 0}, .predicate = p}, index)), (V{30, 40}));
    for (EpisodeUlid after : {EpisodeUlid{40, 0}, EpisodeUlid{41, 0}, EpisodeUlid{0, 1}}) {
        auto page = run_episode_query({.after = after, .predicate = p, .limit = 1}, index);
        EXPECT_TRUE(page.rows.empty());
        EXPECT_FALSE(page.next_after);
    }

    // Episodes filed between pages show up when they sort after the position, never before it.
    index.insert(rec(15, 15, "p"));
    index.insert(rec(35, 35, "p"));
    EXPECT_EQ(ids(run_episode_query({.after = EpisodeUlid{20, 0}, .predicate = p}, index)), (V{30, 35, 40}));
}

TEST(EpisodeQuery, PageSizeLimits) {
    EXPECT_EQ(episode_page_size(0), kEpisodeQueryPageMax);
    EXPECT_EQ(episode_page_size(1), 1u);
    EXPECT_EQ(episode_page_size(10'000), 10'000u);
    EXPECT_EQ(episode_page_size(10'001), kEpisodeQueryPageMax);
    EXPECT_EQ(episode_page_size(UINT32_MAX), kEpisodeQueryPageMax);

    // 10,001 episodes filed in scrambled id order; a query without conditions pages them.
    EpisodeIndex index;
    for (uint64_t i = 0; i < 10'001; ++i) index.insert(rec(1 + (i * 7919) % 10'001, 0));
    for (uint32_t limit : {0u, 10'000u, 10'001u, 20'000u}) {
        auto page = run_episode_query({.limit = limit}, index);
        ASSERT_EQ(page.rows.size(), 10'000u) << limit;
        EXPECT_EQ(page.rows.front().ulid, (EpisodeUlid{1, 0}));
        EXPECT_EQ(page.next_after, (EpisodeUlid{10'000, 0})) << limit;
        auto rest = run_episode_query({.after = page.next_after, .limit = limit}, index);
        EXPECT_EQ(ids(rest), V{10'001});
        EXPECT_FALSE(rest.next_after);
    }
    auto one = run_episode_query({.limit = 1}, index);
    EXPECT_EQ(ids(one), V{1});
    EXPECT_EQ(one.next_after, (EpisodeUlid{1, 0}));
}

TEST(EpisodeQuery, ActorPatterns) {
    EpisodeIndex index;
    const char* actors[] = {"abc", "axc", "ab", "abcd", "", "bob", "xbc"};
    for (uint64_t i = 0; i < std::size(actors); ++i) index.insert(rec(i + 1, 0, actors[i]));
    auto run = [&](std::vector<std::string> globs) {
        return ids(run_episode_query({.predicate = {.actor_globs = std::move(globs)}}, index));
    };
    EXPECT_EQ(run({"abc", "bob"}), (V{1, 6}));
    EXPECT_EQ(run({"*"}), (V{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(run({"a?c"}), (V{1, 2}));
    EXPECT_EQ(run({""}), V{5});
    EXPECT_EQ(run({"bob", "*c"}), (V{1, 2, 6, 7}));  // mixed: every episode is a candidate
    EXPECT_EQ(run({"nobody"}), V{});
}

TEST(EpisodeQuery, TimeRanges) {
    EpisodeIndex index;
    index.insert(rec(1, 0));
    index.insert(rec(2, 1));
    index.insert(rec(3, kBucket - 1));
    index.insert(rec(4, kBucket));
    index.insert(rec(5, -1));
    index.insert(rec(6, std::numeric_limits<int64_t>::min()));
    index.insert(rec(7, std::numeric_limits<int64_t>::max()));
    auto run = [&](int64_t from, int64_t to) {
        return ids(run_episode_query({.predicate = {.time_range = Range{from, to}}}, index));
    };
    EXPECT_EQ(run(0, 1), V{1});
    EXPECT_EQ(run(0, kBucket), (V{1, 2, 3}));  // one whole bucket, nothing of its neighbours
    EXPECT_EQ(run(kBucket, kBucket), V{});
    EXPECT_EQ(run(1, 0), V{});
    EXPECT_EQ(run(-kBucket, 0), V{5});
    // The whole signed span: bucket numbers from about -1.5e10 to 1.5e10, of which the index
    // holds six. The upper bound is exclusive, so the largest time stays out.
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(run(lo, hi), (V{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(run(lo, lo + 1), V{6});
    EXPECT_EQ(run(hi - 1, hi), V{});
}

TEST(EpisodeIndex, BucketRangeWalksFiledBucketsWhenWider) {
    EpisodeIndex index;
    index.insert(rec(1, 5 * kBucket));
    index.insert(rec(2, -2 * kBucket));
    index.insert(rec(3, 0));
    index.insert(rec(4, 5 * kBucket + 1));
    index.insert(rec(3, 0));
    auto los = [](const std::vector<EpisodeUlid>& u) {
        V out;
        for (const auto& x : u) out.push_back(x.low);
        return out;
    };
    EXPECT_FALSE(EpisodeIndex{}.bucket_bounds());
    EXPECT_EQ(index.bucket_count(), 3u);
    EXPECT_EQ(index.bucket_bounds(), (std::pair<int64_t, int64_t>{-2, 5}));
    EXPECT_EQ(los(index.ulids_in_bucket_range(0, 1)), (V{3, 3}));            // walks bucket numbers
    EXPECT_EQ(los(index.ulids_in_bucket_range(-2, 5)), (V{2, 3, 3, 1, 4}));  // walks filed buckets
    EXPECT_EQ(los(index.ulids_in_bucket_range(INT64_MIN, INT64_MAX)), (V{2, 3, 3, 1, 4}));
    EXPECT_EQ(los(index.ulids_in_bucket_range(1, 4)), V{});
    EXPECT_EQ(los(index.ulids_in_bucket_range(5, 5)), (V{1, 4}));
    EXPECT_EQ(los(index.ulids_in_bucket_range(6, 5)), V{});
}

// Through a store, under its index lock: episodes journaled before a restart and after it.
TEST(EpisodeQuery, OverAStoreAcrossARestart) {
    orvanel::testing::TempDir dir;
    auto record = [](EpisodeStore& store, uint64_t id, std::string actor) {
        auto r = store.append_episode({.ulid = {id, 0},
                                       .parent_ulid = {},
                                       .actor = std::move(actor),
                                       .intent = 1,
                                       .conflict_class = ConflictClass::None,
                                       .subject_rids = {id % 2},
                                       .propagation_rids = {}});
        ASSERT_TRUE(r.has_value());
    };
    auto query = [](const EpisodeStore& store, const EpisodeQuery& q) {
        return store.read_query_index([&](const EpisodeIndex& index) { return run_episode_query(q, index); });
    };
    {
        auto store = std::move(*EpisodeStore::open_episode_journal(dir.path()));
        for (uint64_t id : {30, 10, 50}) record(*store, id, "agent-" + std::to_string(id));
    }
    auto store = std::move(*EpisodeStore::open_episode_journal(dir.path()));
    for (uint64_t id : {20, 40}) record(*store, id, "agent-" + std::to_string(id));
    record(*store, 60, "other");

    auto first = query(*store, {.predicate = {.actor_globs = {"agent-*"}}, .limit = 3});
    EXPECT_EQ(ids(first), (V{10, 20, 30}));
    auto second = query(*store, {.after = first.next_after, .predicate = {.actor_globs = {"agent-*"}}, .limit = 3});
    EXPECT_EQ(ids(second), (V{40, 50}));
    EXPECT_FALSE(second.next_after);
    EXPECT_EQ(ids(query(*store, {.predicate = {.touched_rids = {0}}})), (V{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(ids(query(*store, {.predicate = {.touched_rids = {1}}})), V{});
    EXPECT_EQ(ids(query(*store, {.predicate = {.time_range = Range{0, std::numeric_limits<int64_t>::max()},
                                               .conflict_classes = {0}}})),
              (V{10, 20, 30, 40, 50, 60}));
}

}  // namespace
}  // namespace orvanel::episode

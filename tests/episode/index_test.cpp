// Episode index: keys, ordering, buckets, replacement, hit filter, stream filter and glob.
#include "episode/index.h"

#include <gtest/gtest.h>

#include "record_fixture.h"

#include "episode/glob.h"

namespace orvanel::episode {
namespace {

// Keeps only the low half of each id, enough where the fixture leaves the high half zero. A check
// that depends on the high half has to compare whole ids, as the one on `wide` does.
std::vector<uint64_t> los(const std::vector<EpisodeUlid>& ulids) {
    std::vector<uint64_t> out;
    for (const auto& u : ulids) out.push_back(u.low);
    return out;
}
using V = std::vector<uint64_t>;

// Buckets are 600,000,000 units wide. C++ division truncates towards zero and would put -1 in
// bucket 0 together with 599,999,999; flooring puts it in bucket -1, so bucket 0 is no wider than
// the others.
TEST(EpisodeIndex, BucketsFloorTowardsMinusInfinity) {
    EXPECT_EQ(episode_bucket(0), 0);
    EXPECT_EQ(episode_bucket(599'999'999), 0);
    EXPECT_EQ(episode_bucket(600'000'000), 1);
    EXPECT_EQ(episode_bucket(-1), -1);
    EXPECT_EQ(episode_bucket(-600'000'000), -1);
    EXPECT_EQ(episode_bucket(-600'000'001), -2);

    EpisodeIndex index;
    index.insert(rec(1, 599'999'999));
    index.insert(rec(2, 600'000'000));
    index.insert(rec(3, -1));
    EXPECT_EQ(los(index.ulids_in_bucket(0)), V{1});
    EXPECT_EQ(los(index.ulids_in_bucket(1)), V{2});
    EXPECT_EQ(los(index.ulids_in_bucket(-1)), V{3});
    EXPECT_TRUE(index.ulids_in_bucket(7).empty());
}

TEST(EpisodeIndex, SetsOrderByTimeThenIdAndKeepEachPairOnce) {
    EpisodeIndex index;
    index.insert(rec(9, 100, "x", {5}));
    index.insert(rec(3, 100, "x", {5}));
    index.insert(rec(1, 200, "x", {5}));
    index.insert(rec(8, 50, "x", {5, 5}, {5}));  // listed three times, filed once
    index.insert(rec(2, 100, "y"));
    // Record 8 leads by its time 50, 3 goes before 9 because both have time 100, and 1 comes last
    // at 200 although its id is the smallest.
    EXPECT_EQ(los(index.ulids_for_rid(5)), (V{8, 3, 9, 1}));
    EXPECT_EQ(los(index.ulids_for_actor("x")), (V{8, 3, 9, 1}));
    // Record 2 has another actor and no rid 5, but shares the fixture's default intent and class,
    // so here it joins the others at time 100, ahead of 3.
    EXPECT_EQ(los(index.ulids_for_intent(1)), (V{8, 2, 3, 9, 1}));
    EXPECT_EQ(los(index.ulids_for_class(1)), (V{8, 2, 3, 9, 1}));
    EXPECT_TRUE(index.ulids_for_actor("nobody").empty());
    EXPECT_TRUE(index.ulids_for_rid(6).empty());

    // Equal times order by the full 128-bit id.
    EpisodeIndex wide;
    EpisodeRecord high = rec(0, 10);
    // The first field is the low half, so this id is 2^64 and the next one 2^64 - 1. Comparing low
    // halves first would put them the other way round.
    high.ulid = EpisodeUlid{0, 1};
    wide.insert(high);
    wide.insert(rec(UINT64_MAX, 10));
    auto order = wide.ulids_for_actor("a");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], (EpisodeUlid{UINT64_MAX, 0}));
}

TEST(EpisodeIndex, ReinsertAndReplace) {
    EpisodeIndex index;
    index.insert(rec(1, 10, "first", {7}));
    index.insert(rec(1, 10, "first", {7}));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(los(index.ulids_for_rid(7)), V{1});
    EXPECT_EQ(los(index.ulids_in_bucket(0)), (V{1, 1}));  // the bucket list is not a set

    index.insert(rec(1, 10, "second"));
    EXPECT_EQ(index.find(EpisodeUlid{1, 0})->actor, "second");
    // Replacing a record does not take its id out of the old actor's set, so a lookup by actor can
    // return an id whose stored record names someone else.
    EXPECT_EQ(los(index.ulids_for_actor("first")), V{1});
    EXPECT_EQ(los(index.ulids_for_actor("second")), V{1});
    std::vector<std::string> names = {"second", "first", "second"};
    // Hits are joined in the order of the names, without removing repeats: one id for each of
    // three names gives three.
    EXPECT_EQ(los(index.collect_index_hits(names)), (V{1, 1, 1}));
}

// The bulk build (parallel per-rid filing) must equal filing one record at a time, including
// repeated ids, repeated rids and times out of order.
TEST(EpisodeIndex, BulkBuildEqualsOneByOne) {
    std::vector<EpisodeRecord> records;
    uint64_t seed = 12345;
    // Multiply-and-add generator on unsigned 64-bit values, which wrap by definition; the fixed
    // seed gives the same sequence of draws on each run.
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
    // 3,000 draws from 2,500 possible ids must repeat at least 500 times, so replacement gets
    // exercised.
    for (uint64_t i = 0; i < 3000; ++i) {
        std::vector<uint64_t> subjects, props;
        for (int k = 0; k < 4; ++k) subjects.push_back(next() % 200);
        for (int k = 0; k < 3; ++k) props.push_back(next() % 200);
        // Times run from -1,000,000,000 to 3,999,999,999, which are buckets -2 to 6, the range the
        // loop over `b` covers.
        records.push_back(rec(next() % 2500, static_cast<int64_t>(next() % 5'000'000'000) - 1'000'000'000,
                              "actor" + std::to_string(next() % 7), subjects, props, uint8_t(1 + next() % 9),
                              static_cast<ConflictClass>(next() % 4)));
    }
    EpisodeIndex one;
    for (const auto& r : records) one.insert(r);
    for (unsigned threads : {1u, 3u, 8u}) {
        EpisodeIndex bulk = EpisodeIndex::build(records, threads);
        ASSERT_EQ(bulk.size(), one.size());
        for (uint64_t rid = 0; rid < 200; ++rid) ASSERT_EQ(bulk.ulids_for_rid(rid), one.ulids_for_rid(rid)) << rid;
        for (int a = 0; a < 7; ++a)
            EXPECT_EQ(bulk.ulids_for_actor("actor" + std::to_string(a)),
                      one.ulids_for_actor("actor" + std::to_string(a)));
        // Intents are drawn from 1 to 9 and classes from 0 to 3, so the rest of this range checks
        // that both builds agree on keys without records.
        for (uint8_t k = 0; k < 10; ++k) {
            EXPECT_EQ(bulk.ulids_for_intent(k), one.ulids_for_intent(k));
            EXPECT_EQ(bulk.ulids_for_class(k), one.ulids_for_class(k));
        }
        for (int64_t b = -2; b < 7; ++b) EXPECT_EQ(bulk.ulids_in_bucket(b), one.ulids_in_bucket(b));
        EXPECT_EQ(bulk.bucket_bounds(), one.bucket_bounds());
        // For a repeated id both builds must keep the same record, the last one in input order,
        // however the bulk build divides its work.
        for (const auto& u : one.all_ulids()) EXPECT_EQ(*bulk.find(u), *one.find(u));
    }
}

TEST(EpisodeIndex, HitFilter) {
    EpisodeIndex index;
    index.insert(rec(1, 100, "alice", {10}, {}, 2, ConflictClass::A));
    index.insert(rec(2, 200, "bob", {11}, {12}, 3, ConflictClass::C));
    index.insert(rec(3, 300, "alina", {}, {10}, 2, ConflictClass::B));
    std::vector<EpisodeUlid> candidates = {{3, 0}, {1, 0}, {9, 0}, {1, 0}, {2, 0}};
    auto run = [&](const EpisodePredicate& p) {
        V out;
        auto it = filter_episode_hits(candidates, index, p);
        while (auto hit = it.next()) {
            EXPECT_EQ(hit->first, hit->second.ulid);
            out.push_back(hit->first.low);
        }
        return out;
    };
    EXPECT_EQ(run({}), (V{3, 1, 1, 2}));  // unknown ids skipped, duplicates kept
    EXPECT_EQ(run({.actor_globs = {"al*"}}), (V{3, 1, 1}));
    EXPECT_EQ(run({.actor_globs = {"zed", "b?b"}}), V{2});
    EXPECT_EQ(run({.intents = {3, 9}}), V{2});
    EXPECT_EQ(run({.touched_rids = {10}}), (V{3, 1, 1}));  // subject or propagation
    EXPECT_EQ(run({.touched_rids = {12}}), V{2});
    // The range includes its start and excludes its end: time 100 passes, 300 does not.
    EXPECT_EQ(run({.time_range = std::pair<int64_t, int64_t>{100, 300}}), (V{1, 1, 2}));
    EXPECT_EQ(run({.conflict_classes = {2, 3}}), (V{3, 2}));
    // Different fields must all hold: the glob leaves 3, 1 and 1, and class 1 then drops 3.
    EXPECT_EQ(run({.actor_globs = {"al*"}, .conflict_classes = {1}}), (V{1, 1}));

    // `it` is stepped in later statements, so the predicate gets a name here instead of being a
    // temporary that ends with the call.
    const EpisodePredicate none;
    auto it = filter_episode_hits(candidates, index, none);
    auto first = it.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->second, (EpisodeSummary{{3, 0}, "alina", 300, 0, 2, 2}));
    EpisodeIndex empty;
    EXPECT_FALSE(filter_episode_hits(candidates, empty, none).next().has_value());
}

TEST(EpisodeIndex, StreamFilter) {
    std::vector<EpisodeSummary> rows = {
        {{1, 0}, "ann", 100, 1, 1, 2}, {{2, 0}, "Ann", 200, 2, 1, 5}, {{3, 0}, "ann", 300, 3, 2, 5}};
    auto run = [&](const EpisodeStreamFilter& f) {
        V out;
        EpisodeFilterIter it(rows, f);
        while (auto row = it.next()) out.push_back(row->episode_id);
        return out;
    };
    EXPECT_EQ(run({}), (V{1, 2, 3}));
    // Start inclusive, end exclusive, so equal limits select nothing, not even the row at 200.
    EXPECT_EQ(run({.since_micros = 200, .until_micros = 200}), V{});
    EXPECT_EQ(run({.since_micros = 200}), (V{2, 3}));
    EXPECT_EQ(run({.until_micros = 300}), (V{1, 2}));
    EXPECT_EQ(run({.actor = "ann"}), (V{1, 3}));  // exact bytes: no case folding
    EXPECT_EQ(run({.actor = "an*"}), V{});        // and no glob
    EXPECT_EQ(run({.intents = std::vector<uint8_t>{5}}), (V{2, 3}));
    EXPECT_EQ(run({.intents = std::vector<uint8_t>{}}), V{});           // present but empty
    EXPECT_EQ(run({.subject_rid = 42, .repo_id = "r"}), (V{1, 2, 3}));  // not read
}

TEST(Glob, Matching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"", "", true},          {"", "a", false},         {"*", "", true},
        {"*", "anything", true}, {"a?c", "abc", true},     {"a?c", "ac", false},
        {"a?c", "abbc", false},  {"abc", "abc", true},     {"abc", "abcd", false},
        {"ab*", "ab", true},     {"*b*d", "abcbd", true},  {"a*b*c", "aXbYbZc", true},
        {"a*b", "ab_", false},   {"?", "\xC3\xA9", false}, {"??", "\xC3\xA9", true},
        {"A*", "abc", false},    {"**a**", "xxa", true},   {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    // Matching is by byte: the two bytes C3 A9 form one UTF-8 character, yet need two `?`.
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace orvanel::episode

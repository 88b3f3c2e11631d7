// Search: empty graphs, k, the as-of filter, tombstones on the path, ordering, NaN, recall on
// clustered data against brute force, and searches running beside inserts.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "fixtures.h"

namespace orvanel::hnsw {
namespace {

using testing::header_for;
using testing::params;

// Keeps the hits in the order the search gave them, so comparing the result with a vector checks
// the ranking as well as which ids came back.
std::vector<uint64_t> ids_of(const std::vector<AnnHit>& hits) {
    std::vector<uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    return ids;
}

// The predicate is left null, so time and tombstones alone decide what a search through this
// filter returns.
SearchFilter at(int64_t as_of) {
    return SearchFilter{nullptr, as_of};
}

// Takes a graph from no nodes to one and then to eight, checking that a search returns min(k,
// nodes that pass the filter) hits and never pads the list.
TEST(HnswSearch, EmptyGraphSingleNodeAndK) {
    Hnsw g(params(2));
    EXPECT_TRUE(g.search(std::vector<float>{1, 1}, 5).empty());
    g.insert(3, header_for(3, 100), {0, 0});
    // The node sits at the origin, so the distance is the root of 50² + 7², about 50.49. A metric
    // that left out the root would give 2549 and fail.
    EXPECT_EQ(g.search(std::vector<float>{50, -7}, 5), (std::vector<AnnHit>{{3, std::hypot(50.0f, 7.0f)}}));
    // The node becomes valid at 100, so at 99 the graph's one node is filtered out even though the
    // walk starts from it.
    EXPECT_TRUE(g.search(std::vector<float>{50, -7}, 5, at(99)).empty());
    EXPECT_TRUE(g.search(std::vector<float>{0, 0}, 0).empty()) << "k = 0";
    for (uint64_t id = 4; id <= 10; ++id) g.insert(id, header_for(id, 100), {float(id), 0});
    EXPECT_EQ(g.search(std::vector<float>{0, 0}, 100).size(), 8u) << "k above the node count";
    // Node 3 is at the origin, 4 at distance 4 and 5 at distance 5, so the three nearest are also
    // the three lowest ids.
    EXPECT_EQ(ids_of(g.search(std::vector<float>{0, 0}, 3)), (std::vector<uint64_t>{3, 4, 5}));
}

// A record is visible from valid_at up to but not including invalid_at: record 1 covers 10 to 19,
// record 2 everything from 10 on. Both are near the query, so a missing id can only come from the
// time filter.
TEST(HnswSearch, AsOfBoundaries) {
    Hnsw g(params(1));
    g.insert(1, header_for(1, 10, 20), {0});
    g.insert(2, header_for(2, 10), {1});  // open
    struct Case {
        int64_t as_of;
        std::vector<uint64_t> want;
    };
    // The largest int64 must still match the open record 2, and the smallest lies before both
    // starts.
    const Case cases[] = {
        {9, {}},
        {10, {1, 2}},  // valid_at equal to the as-of time qualifies
        {19, {1, 2}},
        {20, {2}},  // invalid_at equal to the as-of time does not
        {std::numeric_limits<int64_t>::max(), {2}},
        {std::numeric_limits<int64_t>::min(), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(g.search(std::vector<float>{0}, 5, at(c.as_of))), c.want) << c.as_of;
    }
}

// At time 10, ids 1 and 2 are not yet valid (they start at 50) and 3 is deleted, so the predicate
// may see just 4, 5 and 6. Of these it accepts the even ones. A predicate can be costly, which is
// why the cheaper checks have to come first.
TEST(HnswSearch, PredicateIsAskedOnlyAfterTimeAndTombstone) {
    Hnsw g(params(1));
    for (uint64_t id = 1; id <= 6; ++id) g.insert(id, header_for(id, id <= 2 ? 50 : 0), {float(id)});
    g.delete_node(3);
    std::set<uint64_t> asked;
    SearchFilter f{[&](uint64_t id, const RecordHeader& h) {
                       asked.insert(id);
                       EXPECT_EQ(h.rid.raw(), id);
                       return id % 2 == 0;
                   },
                   10};
    EXPECT_EQ(ids_of(g.search(std::vector<float>{0}, 10, f)), (std::vector<uint64_t>{4, 6}));
    EXPECT_EQ(asked, (std::set<uint64_t>{4, 5, 6}));
}

// A hand-made chain: the tombstoned entry 1 leads to 2, which alone leads to 3.
TEST(HnswSearch, TombstonedNodesAreWalkedThroughButNotReturned) {
    // Builds a node with a single neighbour list, which makes it a level 0 node, and takes its
    // links exactly as given.
    auto node = [](uint64_t id, float x, NeighbourList l0, bool tombstone) {
        HnswNode n;
        n.id = id;
        n.header = header_for(id);
        n.vector.values = {x};
        n.neighbours = {l0};
        n.tombstone = tombstone;
        return n;
    };
    Hnsw g(params(1));
    // Loading the nodes instead of inserting them keeps the links one-way: 1 to 2 to 3 and nothing
    // back. An insert would choose links of its own and could open another route to 3.
    g.load_nodes({node(1, 0, {2}, true), node(2, 10, {3}, false), node(3, 20, {}, false)});
    ASSERT_EQ(g.entry_point(), std::make_pair(uint64_t{1}, uint8_t{0}));
    // A search that refused to expand tombstoned nodes would stop at its entry point and return
    // nothing. Here it passes through 1 and finds 2 at distance 10 and 3 at distance 20.
    EXPECT_EQ(ids_of(g.search(std::vector<float>{0}, 3, at(5))), (std::vector<uint64_t>{2, 3}));
    // Without a filter even the tombstoned node is a result of one level's search.
    EXPECT_EQ(ids_of(g.search_layer(std::vector<float>{0}, std::vector<uint64_t>{77, 1, 1}, 2, 0)),
              (std::vector<uint64_t>{1, 2}));
    // Id 77 is in no node. Beside a known start it is skipped, as the repeated 1 is counted once;
    // alone it leaves the walk nowhere to begin, and the result is empty, not an error.
    EXPECT_TRUE(g.search_layer(std::vector<float>{0}, std::vector<uint64_t>{77}, 2, 0).empty());
}

// The distances from 0 are 1 for both 5 and 9, 3 for 2, and NaN for 7. NaN compares false with
// every number, so an ordering by plain less-than would leave its place undefined; k equals the
// node count, so the NaN node has to show up.
TEST(HnswSearch, OrderTiesAndNaN) {
    Hnsw g(params(1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g.insert(9, header_for(9), {1});
    g.insert(5, header_for(5), {-1});
    g.insert(7, header_for(7), {nan});
    g.insert(2, header_for(2), {3});
    auto hits = g.search(std::vector<float>{0}, 4);
    ASSERT_EQ(ids_of(hits), (std::vector<uint64_t>{5, 9, 2, 7})) << "equal distances by id, NaN last";
    EXPECT_TRUE(std::isnan(hits[3].distance));
}

TEST(HnswSearch, CosineFindsTheStoredVectorFirst) {
    auto data = testing::clustered(300, 16, 6, 21);
    Hnsw g(params(16, kMetricCosine));
    for (uint64_t id = 1; id <= data.size(); ++id) g.insert(id, header_for(id), data[id - 1]);
    for (uint64_t id : {1u, 150u, 300u}) {
        auto hits = g.search(data[id - 1], 3);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].id, id);
        // The absolute value is taken because rounding can put the cosine distance of a vector to
        // itself slightly below zero.
        EXPECT_LT(std::fabs(hits[0].distance), 1e-6f);
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
}

// Vectors whose squares underflow or overflow in single precision (and a query scaled as far)
// are scored by their directions: each is its own nearest hit, whatever its scale and the
// query's, and a scaled query finds what the plain one finds.
TEST(HnswSearch, VectorsOfExtremeMagnitudeAreFoundByDirection) {
    auto data = testing::clustered(240, 16, 6, 5);
    // Squares of values near 1e-25 vanish in a float and those near 1e20 exceed its maximum of
    // about 3.4e38. At 1e-40 the components themselves are subnormal and keep fewer digits, hence
    // the looser 1e-5 tolerance below.
    const float scales[] = {1.0f, 1e-25f, 1e20f, 1e-40f, 3e37f, 1e-3f};
    Hnsw g(params(16, kMetricCosine));
    for (uint64_t id = 1; id <= data.size(); ++id) {
        std::vector<float> v = data[id - 1];
        // The scale is picked by id % 6, so the 240 vectors split into six groups of 40, and
        // neighbours in the graph have very different magnitudes.
        for (float& x : v) x *= scales[id % std::size(scales)];
        g.insert(id, header_for(id), v);
    }
    for (float stored : scales) {
        SCOPED_TRACE(::testing::Message() << "stored at scale " << stored);
        size_t found = 0, asked = 0;
        for (uint64_t id = 1; id <= data.size(); ++id) {
            // Exact float comparison works here because both sides are copies from the same array.
            if (scales[id % std::size(scales)] != stored) continue;
            ++asked;
            for (float query : {1.0f, 1e30f, 1e-30f}) {
                std::vector<float> q = data[id - 1];
                for (float& x : q) x *= query;
                auto hits = g.search(q, 1);
                found += !hits.empty() && hits[0].id == id && std::fabs(hits[0].distance) < 1e-5f;
            }
        }
        // Three query scales for each of the 40 vectors in a group: 120 searches, and not one may
        // miss.
        EXPECT_EQ(found, asked * 3);
    }
    // A query scaled by 1e30 scores as the plain one does.
    std::vector<float> plain(16, 0.5f), huge(16, 0.5e30f);
    auto a = g.search(plain, 10), b = g.search(huge, 10);
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].distance, b[i].distance, 1e-5f) << i;
    // Guards the comparison above: if every distance were the same constant, the two lists would
    // agree without showing that direction is scored.
    EXPECT_GT(a.back().distance - a.front().distance, 1e-3f) << "a scaled query no longer scores 1 against all";
}

// The name is used both in the failure message and as the suffix of the generated test's name, so
// it may hold only letters, digits and underscores.
struct RecallCase {
    const char* name;
    DistanceMetric metric;
};

class HnswRecall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(HnswRecall, ClusteredDataAgainstBruteForce) {
    const size_t n = 2000, dims = 24, k = 10, queries = 60;
    auto data = testing::clustered(n + queries, dims, 20, 42);
    // The queries are the last 60 vectors of the same draw, copied before the resize cuts them
    // off, so they resemble the stored data without being in the graph.
    std::vector<std::vector<float>> qs(data.end() - queries, data.end());
    data.resize(n);
    Hnsw g(params(dims, GetParam().metric));
    for (uint64_t id = 1; id <= n; ++id) g.insert(id, header_for(id), data[id - 1]);
    size_t found = 0;
    for (const auto& q : qs) {
        auto truth = testing::brute_force(data, q, k, GetParam().metric);
        auto hits = g.search(q, k, at(std::numeric_limits<int64_t>::max()));
        ASSERT_EQ(hits.size(), k);
        auto hit_ids = ids_of(hits);
        std::set<uint64_t> got(hit_ids.begin(), hit_ids.end());
        // Counts the overlap of the two id sets, so the order within the top 10 has no effect on
        // recall.
        for (uint64_t id : truth) found += got.count(id);
    }
    double recall = double(found) / double(k * queries);
    // There are 60 × 10 = 600 true neighbours, so at least 570 of them must be found.
    EXPECT_GE(recall, 0.95) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecall,
                         ::testing::Values(RecallCase{"cosine", kMetricCosine},
                                           RecallCase{"euclidean", kMetricEuclidean}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HnswSearch, SearchesRunBesideInserts) {
    auto data = testing::clustered(600, 8, 4, 9);
    Hnsw g(params(8, kMetricCosine));
    // These nodes go in before the readers start, so even the earliest search has more than the 5
    // hits it must return.
    for (uint64_t id = 1; id <= 100; ++id) g.insert(id, header_for(id), data[id - 1]);
    std::atomic<bool> done{false};
    std::atomic<size_t> searches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run. The vectors in data are no longer modified, so the readers share them
        // without a lock.
        readers.emplace_back([&, t] {
            size_t i = t;
            while (!done.load()) {
                auto hits = g.search(data[i % 100], 5);
                EXPECT_EQ(hits.size(), 5u);
                ++searches;
                ++i;
            }
        });
    }
    for (uint64_t id = 101; id <= data.size(); ++id) g.insert(id, header_for(id), data[id - 1]);
    // Set only after the last insert, so the readers keep searching through the whole growth of
    // the graph; they are joined before the graph goes out of scope.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(g.len(), data.size());
    EXPECT_GT(searches.load(), 0u);
}

}  // namespace
}  // namespace orvanel::hnsw

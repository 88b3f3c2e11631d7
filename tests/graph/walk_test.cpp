// Traversals: the walk's cases, one-hop neighbours, and a random graph checked against a plain BFS,
// each over edges held in the delta, in the snapshot, or split between them.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "graph_fixture.h"
#include "support/temp_dir.h"

namespace orvanel::graph {
namespace {

using testing::add_edge;

// Where the edges lie when a test queries them: all in the delta, the first half in the snapshot,
// or all in the snapshot after several freezes.
enum class Frozen { None, Half, All };

// An edge is visible from valid_at up to but not including invalid_at.
struct Edge {
    uint64_t rid;
    std::string type;
    uint64_t source;
    uint64_t target;
    int64_t valid_at;
    int64_t invalid_at;
};

// Inserts the edges, freezing after half of them, or after each third (so that later freezes
// re-read the runs the earlier ones mapped).
void fill(ReadView& view, const std::vector<Edge>& edges, Frozen frozen) {
    for (size_t i = 0; i < edges.size(); ++i) {
        // With the seven edges of kGraph, Half freezes before index 3, so edges 10 to 12 lie in
        // the snapshot. All freezes before indexes 2 and 4, and once more after the loop.
        bool freeze_here = frozen == Frozen::Half  ? i == edges.size() / 2
                           : frozen == Frozen::All ? i == edges.size() / 3 || i == 2 * edges.size() / 3
                                                   : false;
        // For a list of one edge the split index is 0, and this check avoids a freeze before
        // anything was inserted.
        if (i > 0 && freeze_here) {
            // A failed ASSERT returns from this helper only; the calling test is marked as failed
            // but runs on.
            ASSERT_TRUE(view.freeze_deltas());
        }
        const Edge& e = edges[i];
        ASSERT_TRUE(add_edge(view, e.rid, e.type, e.source, e.target, e.valid_at, e.invalid_at));
    }
    if (frozen == Frozen::All) {
        // The last third is still in the delta here, so without this freeze All would leave a
        // split graph.
        ASSERT_TRUE(view.freeze_deltas());
    }
}

using testing::A;
using testing::B;
using testing::C;
using testing::D;
const int64_t kOpen = kOpenInvalidAt;
// A and B form a cycle and C has a self-loop, so a walk that forgot visited nodes would repeat
// rows. Edge 12 is the only one with an end, which the time cases use.
const std::vector<Edge> kGraph = {
    {10, "knows", A, B, 0, kOpen}, {11, "knows", B, A, 0, kOpen}, {12, "knows", A, C, 100, 200},
    {13, "knows", B, C, 0, kOpen}, {14, "knows", C, C, 0, kOpen}, {15, "knows", D, A, 0, kOpen},
    {16, "likes", C, D, 0, kOpen},
};

// The direction is a raw number so that a case can pass one outside the enum, such as 5.
struct WalkCase {
    const char* name;
    uint64_t start;
    std::vector<std::string> names;
    uint8_t direction;
    int64_t as_of;
    uint32_t min_hops;
    uint32_t max_hops;
    uint64_t limit;
    std::vector<WalkRow> rows;  // edge 0 stands for the start row
};

WalkRow row(uint64_t edge, uint64_t node, uint32_t hop) {
    return {edge ? std::optional<Rid>(Rid(edge)) : std::nullopt, Rid(node), hop};
}

class WalkTest : public ::testing::TestWithParam<Frozen> {
protected:
    // As a fixture member the directory outlives the view each test builds inside it.
    orvanel::testing::TempDir dir_;
};

TEST_P(WalkTest, Cases) {
    ReadView view(1000, dir_.path() / "read-view");
    fill(view, kGraph, GetParam());
    const std::vector<std::string> knows = {"knows"};
    // In the case "first reached below min", B and C are both reached at hop 1 and marked as seen
    // there, so the edge from B to C at hop 2 cannot report C again. In the case "cycle", time 300
    // hides edge 12, so C is first reached through B.
    std::vector<WalkCase> cases = {
        {"limit 0", A, knows, 0, 150, 0, 3, 0, {}},
        {"limit 1 with the start row", A, knows, 0, 150, 0, 3, 1, {row(0, A, 0)}},
        {"limit 1 without it", A, knows, 0, 150, 1, 3, 1, {row(10, B, 1)}},
        {"max 0 gives the start row only", A, knows, 0, 150, 0, 0, 10, {row(0, A, 0)}},
        {"min 1 max 0 walks as min 0", A, knows, 0, 150, 1, 0, 10, {row(0, A, 0)}},
        {"min above max walks as min = max", A, knows, 0, 150, 3, 1, 10, {row(10, B, 1), row(12, C, 1)}},
        {"cycle and self-loop reported once", A, knows, 0, 300, 1, 5, 10, {row(10, B, 1), row(13, C, 2)}},
        {"first reached below min: never reported", A, knows, 0, 150, 2, 5, 10, {}},
        {"in direction", A, knows, 1, 150, 1, 2, 10, {row(11, B, 1), row(15, D, 1)}},
        {"both: out edges before in edges", A, knows, 2, 150, 1, 1, 10, {row(10, B, 1), row(12, C, 1), row(15, D, 1)}},
        {"unknown direction walks out", A, knows, 5, 150, 1, 1, 10, {row(10, B, 1), row(12, C, 1)}},
        {"valid_at equal to as_of is visible", A, knows, 0, 100, 1, 1, 10, {row(10, B, 1), row(12, C, 1)}},
        {"before valid_at", A, knows, 0, 99, 1, 1, 10, {row(10, B, 1)}},
        {"invalid_at equal to as_of is not", A, knows, 0, 200, 1, 1, 10, {row(10, B, 1)}},
        {"largest as_of: open edges only", A, knows, 0, kOpen, 1, 1, 10, {row(10, B, 1)}},
        {"negative as_of", A, knows, 0, -1, 0, 3, 10, {row(0, A, 0)}},
        {"types in the given order", C, {"likes", "knows"}, 0, 150, 1, 2, 10, {row(16, D, 1), row(15, A, 2)}},
        {"no names", A, {}, 0, 150, 0, 3, 10, {}},
        {"unknown names", A, {"nope"}, 0, 150, 0, 3, 10, {}},
        {"start without edges", 99, knows, 2, 150, 0, 3, 10, {row(0, 99, 0)}},
    };
    for (const auto& c : cases) {
        // The expected rows do not depend on the parameter: the same list has to hold for every
        // placement of the edges.
        auto got = view.walk(Rid(c.start), c.names, static_cast<Direction>(c.direction), c.as_of, c.min_hops,
                             c.max_hops, c.limit);
        EXPECT_EQ(got.rows, c.rows) << c.name;
    }
    auto counted = view.walk(Rid(A), knows, Direction::Outgoing, 300, 1, 1, 10);
    // At time 300 A still has two outgoing "knows" edges to look at, 10 and 12. Edge 12 ended at
    // 200, so it counts as examined and as filtered.
    EXPECT_EQ(counted.edges_examined, 2u);
    EXPECT_EQ(counted.edges_filtered, 1u);
    // With a limit of 0 the walk returns before it looks at any edge.
    EXPECT_EQ(view.walk(Rid(A), knows, Direction::Outgoing, 150, 0, 3, 0).edges_examined, 0u);
}

TEST_P(WalkTest, NeighboursListOneEntryPerEdge) {
    ReadView view(1000, dir_.path() / "read-view");
    std::vector<Edge> edges = kGraph;
    // A second edge from A to B: a walk would report B once, but the neighbour list gives one
    // entry for each visible edge, hence B, C, B.
    edges.push_back({17, "knows", A, B, 0, kOpen});
    fill(view, edges, GetParam());
    const std::vector<std::string> knows = {"knows"};
    EXPECT_EQ(view.neighbours(Rid(A), knows, 150, 10), (std::vector<Rid>{Rid(B), Rid(C), Rid(B)}));
    EXPECT_EQ(view.neighbours(Rid(A), knows, 150, 2), (std::vector<Rid>{Rid(B), Rid(C)}));
    EXPECT_EQ(view.neighbours(Rid(A), knows, 150, 0), (std::vector<Rid>{}));
    EXPECT_EQ(view.neighbours(Rid(A), knows, 200, 10), (std::vector<Rid>{Rid(B), Rid(B)}));
    EXPECT_EQ(view.neighbours(Rid(C), knows, 150, 10), (std::vector<Rid>{Rid(C)}));
    EXPECT_EQ(view.neighbours(Rid(D), {}, 150, 10), (std::vector<Rid>{}));
    // A type named twice is read twice, so D's single edge to A appears two times.
    std::vector<std::string> twice = {"knows", "knows"};
    EXPECT_EQ(view.neighbours(Rid(D), twice, 150, 10), (std::vector<Rid>{Rid(A), Rid(A)}));
}

INSTANTIATE_TEST_SUITE_P(
    Storage, WalkTest, ::testing::Values(Frozen::None, Frozen::Half, Frozen::All), [](const auto& info) {
        // This becomes the last part of the test's name, as in Storage/WalkTest.Cases/Split.
        return std::string(info.param == Frozen::None ? "Delta" : info.param == Frozen::Half ? "Split" : "Snapshot");
    });

// A plain BFS over per-(node, type) edge lists in insertion order, by the same reporting rules.
class NaiveGraph {
public:
    // The first `frozen` edges lie in the snapshot: a node's snapshot edges of every type come
    // before its delta edges.
    NaiveGraph(const std::vector<Edge>& edges, size_t frozen) {
        for (size_t i = 0; i < edges.size(); ++i) {
            const Edge& e = edges[i];
            // Stage 0 stands for the snapshot and stage 1 for the delta. The index has to match
            // how many edges fill froze, or the order of rows will differ.
            int stage = i < frozen ? 0 : 1;
            out_[stage][{e.source, e.type}].push_back(e);
            in_[stage][{e.target, e.type}].push_back(e);
        }
    }

    WalkResult walk(uint64_t start, const std::vector<std::string>& names, uint8_t direction, int64_t as_of,
                    uint32_t min_hops, uint32_t max_hops, uint64_t limit) const {
        WalkResult r;
        // Without type names the result is empty, even when min_hops is 0 and a start row would
        // otherwise be due.
        if (limit == 0 || names.empty()) return r;
        // A minimum above the maximum is lowered to it: min 3 with max 1 reports hop 1.
        uint32_t lo = std::min(min_hops, max_hops);
        // The start counts as seen from the outset, so a cycle leading back to it never adds a
        // row.
        std::set<uint64_t> seen = {start};
        std::deque<std::pair<uint64_t, uint32_t>> queue;
        if (lo == 0) {
            r.rows.push_back({std::nullopt, Rid(start), 0});
            if (r.rows.size() >= limit) return r;
        }
        queue.push_back({start, 0});
        while (!queue.empty()) {
            auto [node, hop] = queue.front();
            queue.pop_front();
            // Nodes at the last hop are not expanded. With max_hops 0 this already stops at the
            // start node.
            if (hop >= max_hops) continue;
            for (int pass = 0; pass < 2; ++pass) {
                // Pass 0 follows outgoing edges and is skipped only for direction 1; pass 1
                // follows incoming edges and runs only for 1 and 2. An unknown value such as 3 or
                // 5 therefore walks outgoing edges.
                if (pass == 0 ? direction == 1 : !(direction == 1 || direction == 2)) continue;
                // The stage loop lies outside the type loop: for the names a and b the order is
                // snapshot a, snapshot b, delta a, delta b.
                for (int stage = 0; stage < 2; ++stage)
                    for (const std::string& type : names) {
                        const auto& adj = pass == 0 ? out_[stage] : in_[stage];
                        auto it = adj.find({node, type});
                        if (it == adj.end()) continue;
                        for (const Edge& e : it->second) {
                            // Counted before the time and seen checks, so edges that add no row
                            // are included in the total.
                            ++r.edges_examined;
                            if (!visible_at(e.valid_at, e.invalid_at, as_of)) {
                                ++r.edges_filtered;
                                continue;
                            }
                            uint64_t next = pass == 0 ? e.target : e.source;
                            // A node is marked as seen on first contact even below the minimum
                            // hop, so a longer path cannot report it later.
                            if (!seen.insert(next).second) continue;
                            if (hop + 1 >= lo) {
                                r.rows.push_back({Rid(e.rid), Rid(next), hop + 1});
                                if (hop + 1 < max_hops) queue.push_back({next, hop + 1});
                                if (r.rows.size() >= limit) return r;
                            } else {
                                // Here hop + 1 is below lo, and lo is at most max_hops, so the
                                // node always has hops left and needs no check before it is
                                // queued.
                                queue.push_back({next, hop + 1});
                            }
                        }
                    }
            }
        }
        return r;
    }

    // There is no set of seen nodes and no limit here: each visible edge adds its target, repeats
    // included.
    std::vector<Rid> neighbours(uint64_t start, const std::vector<std::string>& names, int64_t as_of) const {
        std::vector<Rid> out;
        for (int stage = 0; stage < 2; ++stage)
            for (const std::string& type : names) {
                auto it = out_[stage].find({start, type});
                if (it == out_[stage].end()) continue;
                for (const Edge& e : it->second) {
                    if (visible_at(e.valid_at, e.invalid_at, as_of)) out.push_back(Rid(e.target));
                }
            }
        return out;
    }

private:
    std::map<std::pair<uint64_t, std::string>, std::vector<Edge>> out_[2], in_[2];
};

// Random microsecond times over years: every freeze succeeds and every walk equals the plain BFS.
TEST_P(WalkTest, RandomGraphMatchesPlainBfs) {
    // A fixed seed per parameter gives each placement its own graph and makes a failure
    // repeatable.
    std::mt19937_64 rng(7 + static_cast<int>(GetParam()));
    const int64_t t0 = 1600000000000000;                              // 2020, in microseconds
    const int64_t span = int64_t{200} * 365 * 86400 * 1000000 / 100;  // two years
    const std::vector<std::string> types = {"a", "b", "c"};
    std::vector<Edge> edges;
    for (uint64_t i = 0; i < 3000; ++i) {
        int64_t valid = t0 + static_cast<int64_t>(rng() % span);
        // About one edge in three gets an end, and the added 1 keeps that end strictly after the
        // start.
        int64_t invalid = rng() % 3 == 0 ? valid + 1 + static_cast<int64_t>(rng() % span) : kOpen;
        edges.push_back(
            {0x0002000000000000ull + i * 97, types[rng() % 3], 1 + rng() % 400, 1 + rng() % 400, valid, invalid});
    }
    // The capacity is far above 3000 edges, so fill alone decides what is in the snapshot.
    ReadView view(1 << 20, dir_.path() / "read-view");
    fill(view, edges, GetParam());
    // This must mirror fill: Half freezes the first 1500 of 3000 edges, and All ends with a freeze
    // that takes in every one.
    size_t frozen = GetParam() == Frozen::None ? 0 : GetParam() == Frozen::Half ? edges.size() / 2 : edges.size();
    NaiveGraph naive(edges, frozen);
    for (int q = 0; q < 200; ++q) {
        // Edges use nodes 1 to 400, so a start from 401 to 410 tests a node without edges.
        uint64_t start = 1 + rng() % 410;
        std::vector<std::string> names = {types[rng() % 3]};
        // The second name may equal the first, which also covers a type listed twice.
        if (rng() % 2) names.push_back(types[rng() % 3]);
        uint8_t direction = static_cast<uint8_t>(rng() % 4);
        // Every tenth query uses the open marker itself, where only open edges are visible. The
        // others reach up to a year past the latest possible start time.
        int64_t as_of = q % 10 == 0 ? kOpen : t0 + static_cast<int64_t>(rng() % (span + span / 2));
        // The minimum can exceed the maximum, so the clamping rule is exercised too.
        uint32_t min_hops = rng() % 3, max_hops = rng() % 5;
        uint64_t limit = rng() % 4 == 0 ? 1 + rng() % 20 : 10000;
        auto want = naive.walk(start, names, direction, as_of, min_hops, max_hops, limit);
        auto got = view.walk(Rid(start), names, static_cast<Direction>(direction), as_of, min_hops, max_hops, limit);
        ASSERT_EQ(got.rows, want.rows) << "query " << q;
        // Counters are compared when the walk ran to its end (a limit may stop at different spots).
        if (got.rows.size() < limit) {
            EXPECT_EQ(got.edges_examined, want.edges_examined) << "query " << q;
            EXPECT_EQ(got.edges_filtered, want.edges_filtered) << "query " << q;
        }
        EXPECT_EQ(view.neighbours(Rid(start), names, as_of, UINT64_MAX), naive.neighbours(start, names, as_of))
            << "query " << q;
    }
}

}  // namespace
}  // namespace orvanel::graph

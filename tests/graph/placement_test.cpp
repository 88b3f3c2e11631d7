// Where the read-view walks an edge after its record changes: a rewrite moves it to what its new
// body names, an edge named before its node waits and is placed once the node comes, and a walk
// leaves out reached nodes that are not visible at its time. Each case runs with the edges in the
// delta, frozen before the change, and frozen before and after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "graph_fixture.h"
#include "support/temp_dir.h"

namespace orvanel::graph {
namespace {

using testing::add_edge;
using testing::edge_header;
using testing::fixed_body;
using testing::RecordingSink;

// The three settings decide where the old and the new placement of an edge lie when a walk reads
// them: both in the delta, the old one in a run and the new one in the delta, or both already
// folded by a freeze.
enum class Freeze { Never, BeforeChange, AroundChange };

using testing::A;
using testing::B;
using testing::C;
using testing::D;
// The open end itself serves as the time of asking. Open edges still count as valid then, while
// edges with an earlier end are left out.
const int64_t kNow = kOpenInvalidAt;
using testing::kKnows;

using testing::json_body;

// A multiset ignores order, which storage may change, but keeps duplicates, so an edge placed
// twice shows up as a repeated node.
std::multiset<uint64_t> raw(const std::vector<Rid>& rids) {
    std::multiset<uint64_t> out;
    for (Rid r : rids) out.insert(r.raw());
    return out;
}

class Placement : public ::testing::TestWithParam<Freeze> {
protected:
    // The log is attached before the first edge, so the sink receives the records from the start.
    Placement() : view(1000, dir.path() / "read-view") { view.attach_edge_log(sink); }

    // ASSERT_TRUE needs a void function and returns from this helper alone; after a failed freeze
    // the test body carries on.
    void before_change() {
        if (GetParam() != Freeze::Never) {
            ASSERT_TRUE(view.freeze_deltas());
        }
    }
    // A test may call this after each of several changes, and with AroundChange every call freezes
    // again.
    void after_change() {
        if (GetParam() == Freeze::AroundChange) {
            ASSERT_TRUE(view.freeze_deltas());
        }
    }
    std::multiset<uint64_t> out_of(uint64_t node, int64_t as_of = kNow, const NodeVisibility* nodes = nullptr) {
        return raw(view.neighbours(Rid(node), kKnows, as_of, 100, nodes));
    }
    // The nodes a walk reaches, with their hops.
    std::set<std::pair<uint64_t, uint32_t>> walk(uint64_t start, Direction dir, uint32_t max_hops,
                                                 const NodeVisibility* nodes = nullptr, uint32_t min_hops = 1) {
        std::set<std::pair<uint64_t, uint32_t>> out;
        // The set drops repeated rows, so a test that cares about their number counts the rows of
        // view.walk itself.
        for (const WalkRow& r : view.walk(Rid(start), kKnows, dir, kNow, min_hops, max_hops, 100, nodes).rows)
            out.insert({r.node.raw(), r.hop});
        return out;
    }
    // Returns a copy taken under the sink's lock. At least one record must have been logged.
    EdgeLogRecord last_logged() {
        std::lock_guard lock(sink->mu);
        return sink->records.back();
    }
    size_t logged() {
        std::lock_guard lock(sink->mu);
        return sink->records.size();
    }

    // The order of these members matters: view is built from dir's path, so dir must come first,
    // and it is destroyed last, after the view that uses the folder.
    orvanel::testing::TempDir dir;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ReadView view;
};

TEST_P(Placement, ARewriteMovesTheEdgeAndMovingBackAddsNoSecondEntry) {
    ASSERT_TRUE(add_edge(view, 10, "knows", A, B));
    ASSERT_TRUE(add_edge(view, 11, "knows", A, C));
    before_change();

    // The rewrite carries a new target and a new valid_at of 5. At time 4 the edge is therefore
    // nowhere: not yet at D, and no longer at B either.
    view.rewrite_edge(edge_header(10, 5), fixed_body("knows", A, D));
    after_change();
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{C, D}));
    EXPECT_EQ(out_of(A, 4), (std::multiset<uint64_t>{C}));  // the rewrite's valid_at
    // Both directions must move together. B loses its incoming edge and D gains one, while
    // edge_count stays at 2 because a move adds no edge.
    EXPECT_EQ(walk(B, Direction::Incoming, 2), (std::set<std::pair<uint64_t, uint32_t>>{}));
    EXPECT_EQ(walk(D, Direction::Incoming, 2), (std::set<std::pair<uint64_t, uint32_t>>{{A, 1}}));
    EXPECT_EQ(walk(A, Direction::Both, 1), (std::set<std::pair<uint64_t, uint32_t>>{{C, 1}, {D, 1}}));
    EXPECT_EQ(view.edge_count(), 2u);
    const uint32_t knows = view.adjacency().type_ids(kKnows).at(0);
    const EdgeLogRecord moved = last_logged();
    EXPECT_EQ(std::make_tuple(moved.op, moved.edge, moved.source, moved.target, moved.type_id),
              std::make_tuple(kEdgeLogInsert, Rid(10), Rid(A), Rid(D), knows));

    // Moving back is the hard case, since an entry for A to B may still exist from before the
    // first move. B must appear once, not once for the old entry and once for the new.
    view.rewrite_edge(edge_header(10, 6), fixed_body("knows", A, B));
    after_change();
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{B, C}));
    EXPECT_EQ(walk(B, Direction::Incoming, 1), (std::set<std::pair<uint64_t, uint32_t>>{{A, 1}}));
    EXPECT_EQ(walk(D, Direction::Incoming, 1), (std::set<std::pair<uint64_t, uint32_t>>{}));

    // The same endpoints again: new times only, nothing to log.
    const size_t before = logged();
    view.rewrite_edge(edge_header(10, 7), fixed_body("knows", A, B));
    EXPECT_EQ(logged(), before);
    // Time 6 was valid a moment ago and is now too early, so the new valid_at applies although
    // nothing was logged.
    EXPECT_EQ(out_of(A, 6), (std::multiset<uint64_t>{C}));
    EXPECT_EQ(out_of(A, 7), (std::multiset<uint64_t>{B, C}));

    // A deleted edge stays out, whatever its record says later.
    view.remove_edge(Rid(10));
    view.rewrite_edge(edge_header(10, 8), fixed_body("knows", A, D));
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{C}));
}

TEST_P(Placement, ARewriteNamingAnAbsentNodeTakesTheEdgeOutUntilTheNodeComes) {
    view.insert_node_uuid("a", Rid(A));
    view.insert_node_uuid("b", Rid(B));
    ASSERT_TRUE(view.insert_edge(edge_header(10), json_body("a", "b")));
    before_change();

    // No node is known as "late", so the edge cannot be placed. It leaves its old place at once
    // rather than staying at B until the new node arrives.
    view.rewrite_edge(edge_header(10, 5), json_body("a", "late"));
    after_change();
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{}));
    EXPECT_EQ(walk(B, Direction::Incoming, 1), (std::set<std::pair<uint64_t, uint32_t>>{}));
    EXPECT_EQ(view.edge_count(), 0u);
    EXPECT_EQ(view.placement().waiting_edge_count(), 1u);
    ASSERT_GE(logged(), 3u);
    // The move into waiting is logged as two records in this order: a delete that names the old
    // endpoints, then a pending record for the same edge.
    const EdgeLogRecord removed = sink->records[logged() - 2];
    EXPECT_EQ(std::make_tuple(removed.op, removed.edge, removed.source, removed.target),
              std::make_tuple(kEdgeLogDelete, Rid(10), Rid(A), Rid(B)));
    EXPECT_EQ(std::make_tuple(last_logged().op, last_logged().edge), std::make_tuple(kEdgeLogPending, Rid(10)));

    // Adding the node places the waiting edge as a side effect and logs an insert. The edge keeps
    // the valid_at of 5 from its rewrite, so time 4 still finds nothing.
    view.insert_node_uuid("late", Rid(D));
    after_change();
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{D}));
    EXPECT_EQ(out_of(A, 4), (std::multiset<uint64_t>{}));
    EXPECT_EQ(view.edge_count(), 1u);
    EXPECT_EQ(view.placement().waiting_edge_count(), 0u);
    EXPECT_EQ(std::make_tuple(last_logged().op, last_logged().target), std::make_tuple(kEdgeLogInsert, Rid(D)));

    // A body that names no edge at all takes it out for good; nothing waits.
    view.rewrite_edge(edge_header(10, 6), std::vector<uint8_t>{'x'});
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{}));
    EXPECT_EQ(view.placement().waiting_edge_count(), 0u);
    EXPECT_EQ(last_logged().op, kEdgeLogDelete);
}

TEST_P(Placement, AnEdgeNamedBeforeItsNodeIsWalkedOnceTheNodeComes) {
    view.insert_node_uuid("a", Rid(A));
    // False means that the edge was not placed, not that it was lost: the pending record shows
    // that it is waiting.
    EXPECT_FALSE(view.insert_edge(edge_header(20), json_body("a", "x")));
    EXPECT_EQ(std::make_tuple(last_logged().op, last_logged().edge), std::make_tuple(kEdgeLogPending, Rid(20)));
    EXPECT_FALSE(view.insert_edge(edge_header(22), json_body("a", "x")));  // deleted while it waits
    view.remove_edge(Rid(22));
    ASSERT_FALSE(view.insert_edge(edge_header(23), json_body("a", "x")));  // ended while it waits
    // The new end must reach an edge that is in no row yet, so that it is placed later with its
    // end at 50.
    view.retime_edge(Rid(23), 0, 50);
    // The batch form: a fixed-layout edge enters, the JSON one waits.
    const auto fixed = fixed_body("knows", A, B);
    const auto named = json_body("y", "z");
    const std::vector<EdgeInput> batch = {{edge_header(24), fixed}, {edge_header(21), named}};
    // The return value counts placed edges, so the waiting one is left out. Edges 20, 23 and 21
    // now wait, as 22 was removed.
    EXPECT_EQ(view.insert_edges(batch), 1u);
    EXPECT_EQ(view.placement().waiting_edge_count(), 3u);
    before_change();

    view.insert_node_uuid("x", Rid(C));
    after_change();
    EXPECT_EQ(out_of(A), (std::multiset<uint64_t>{B, C}));
    // At 49 both edge 20 and edge 23 lead to C; with kNow, edge 23 has ended and C appears once.
    EXPECT_EQ(out_of(A, 49), (std::multiset<uint64_t>{B, C, C}));
    EXPECT_EQ(walk(C, Direction::Incoming, 1), (std::set<std::pair<uint64_t, uint32_t>>{{A, 1}}));

    // Edge 21 lacks both of its nodes, so it can be placed only when the bulk insert has made y
    // and z known.
    const std::vector<std::pair<std::string, Rid>> bulk = {{"y", Rid(D)}, {"z", Rid(B)}};
    view.insert_node_uuids(bulk);
    after_change();
    EXPECT_EQ(out_of(D), (std::multiset<uint64_t>{B}));
    EXPECT_EQ(view.placement().waiting_edge_count(), 0u);
    EXPECT_EQ(view.edge_count(), 4u);  // 20, 21, 23 and 24: 22 was deleted before its node came
}

TEST_P(Placement, AWalkNeitherReportsNorCrossesANodeNotVisibleAtItsTime) {
    for (auto [edge, s, t] : {std::tuple{10, A, B}, {11, B, C}, {12, A, D}})
        ASSERT_TRUE(add_edge(view, edge, "knows", s, t));
    // Nothing changes in this test; the two calls just choose the storage. With AroundChange the
    // second freeze finds no new edges.
    before_change();
    after_change();
    struct Hidden : NodeVisibility {
        // Hides B from time 100 on, which covers kNow, and leaves it visible at 99.
        bool visible(Rid node, int64_t as_of) const override { return node != Rid(B) || as_of < 100; }
    } hidden;
    using Reached = std::set<std::pair<uint64_t, uint32_t>>;
    // C is reachable only through B, so hiding B removes both of them and leaves D.
    EXPECT_EQ(walk(A, Direction::Outgoing, 3, &hidden), (Reached{{D, 1}}));
    EXPECT_EQ(walk(C, Direction::Incoming, 3, &hidden), (Reached{}));
    EXPECT_EQ(walk(A, Direction::Outgoing, 3), (Reached{{B, 1}, {C, 2}, {D, 1}}));
    // Visibility is not asked of the start: B is reported at hop 0 and its edges are followed,
    // although it is hidden as a reached node.
    EXPECT_EQ(walk(B, Direction::Outgoing, 3, &hidden, 0), (Reached{{B, 0}, {C, 1}}));  // the start stays
    EXPECT_EQ(out_of(A, kNow, &hidden), (std::multiset<uint64_t>{D}));
    EXPECT_EQ(out_of(A, 99, &hidden), (std::multiset<uint64_t>{B, D}));
    EXPECT_EQ(view.walk(Rid(A), kKnows, Direction::Outgoing, 99, 1, 3, 100, &hidden).rows.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Storage, Placement,
                         ::testing::Values(Freeze::Never, Freeze::BeforeChange, Freeze::AroundChange),
                         [](const auto& info) {
                             return std::string(info.param == Freeze::Never          ? "Delta"
                                                : info.param == Freeze::BeforeChange ? "FrozenBefore"
                                                                                     : "FrozenAround");
                         });

TEST(WaitingEdges, AnOpenRestoresThemWithoutLoggingThemAgain) {
    ReadView view(100, std::nullopt);
    auto sink = std::make_shared<RecordingSink>();
    view.attach_edge_log(sink);
    view.insert_node_uuid("a", Rid(A));
    // Edge 30 must wait without a new record, whereas edge 31 finds both ends known and is logged
    // as an insert like any other placed edge.
    view.restore_waiting_edge(edge_header(30), json_body("a", "x"));
    view.restore_waiting_edge(edge_header(31), json_body("a", "a"));
    ASSERT_EQ(sink->records.size(), 1u);  // 31's nodes are known: placed
    EXPECT_EQ(std::make_tuple(sink->records[0].op, sink->records[0].edge), std::make_tuple(kEdgeLogInsert, Rid(31)));
    EXPECT_EQ(view.placement().waiting_edge_count(), 1u);
    view.insert_node_uuid("x", Rid(B));
    EXPECT_EQ(raw(view.neighbours(Rid(A), kKnows, kNow, 10)), (std::multiset<uint64_t>{A, B}));
}

// One thread adds nodes while the other adds edges that name them. Whichever comes first, the
// second must complete the placement; a gap between looking up a node and registering the edge as
// waiting would leave that edge waiting forever.
TEST(WaitingEdges, AnEdgeAndItsNodeWrittenAtOnceAreAlwaysPlaced) {
    ReadView view(UINT64_MAX, std::nullopt);
    view.insert_node_uuid("a", Rid(A));
    constexpr uint64_t kEdges = 3000;
    auto uuid = [](uint64_t i) { return "n" + std::to_string(i); };
    std::thread nodes([&] {
        for (uint64_t i = 0; i < kEdges; ++i) view.insert_node_uuid(uuid(i), Rid::make(1, 100 + i));
    });
    // The result is ignored because it depends on timing: an edge that comes before its node
    // returns false and is placed by the other thread.
    for (uint64_t i = 0; i < kEdges; ++i) view.insert_edge(edge_header(Rid::make(2, i).raw()), json_body("a", uuid(i)));
    nodes.join();
    EXPECT_EQ(view.placement().waiting_edge_count(), 0u);
    // The limit is twice the expected count, so edges placed twice would raise the size instead of
    // being cut off.
    EXPECT_EQ(view.neighbours(Rid(A), kKnows, kNow, 2 * kEdges).size(), kEdges);
}

}  // namespace
}  // namespace orvanel::graph

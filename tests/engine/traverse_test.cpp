// One-hop traversals and walks against a brute-force breadth-first search over the edges
// visible at the asked time, across frozen snapshots and edge deltas.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "core/clock.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/transactions.h"
#include "engine/file/ops/traverse_ops.h"
#include "fixture.h"

namespace orvanel::engine::testing {
namespace {

constexpr int64_t kSecondUs = 1'000'000;

struct EdgeModel {
    Rid rid;
    Rid from;
    Rid to;
    std::string type;
    int64_t valid_at;
    int64_t invalid_at;
    bool visible(int64_t t) const { return valid_at <= t && (invalid_at == kOpen || t < invalid_at); }
};

TraversalQuery query(Rid start, std::vector<std::string> types, int64_t as_of, uint32_t limit, uint32_t min_hops,
                     uint32_t max_hops, uint8_t direction = 0, bool explain = false) {
    TraversalQuery q;
    q.start_rid = start;
    q.edge_types = std::move(types);
    q.as_of = as_of;
    q.limit = limit;
    q.min_hops = min_hops;
    q.max_hops = max_hops;
    q.direction = static_cast<Direction>(direction);
    q.explain = explain;
    return q;
}

class TraverseTest : public ReadFixture {
protected:
    Rid node(const std::string& name) { return put(RecordKind::Node, {prop("name", name)}, 0, kOpen, bytes_of(name)); }

    // Shortest hop of every node within max_hops of start over the visible edges of `types`.
    std::map<Rid, uint32_t> reference_hops(Rid start, const std::set<std::string>& types, int64_t t, uint8_t dir,
                                           uint32_t max_hops) const {
        std::map<Rid, uint32_t> hop{{start, 0}};
        std::deque<Rid> queue{start};
        while (!queue.empty()) {
            Rid n = queue.front();
            queue.pop_front();
            if (hop[n] >= max_hops) continue;
            for (const auto& e : edges_) {
                if (!types.contains(e.type) || !e.visible(t)) continue;
                auto visit = [&](Rid next) {
                    if (hop.contains(next)) return;
                    hop[next] = hop[n] + 1;
                    queue.push_back(next);
                };
                if (dir != 1 && e.from == n) visit(e.to);
                if ((dir == 1 || dir == 2) && e.to == n) visit(e.from);
            }
        }
        return hop;
    }

    std::vector<EdgeModel> edges_;
};

TEST_F(TraverseTest, WalksAndNeighboursMatchABreadthFirstReference) {
    std::mt19937 rng(11);
    std::vector<Rid> nodes;
    for (int i = 0; i < 40; ++i) nodes.push_back(node("n" + std::to_string(i)));
    const std::string types[] = {"knows", "likes", "owns"};
    auto add_edges = [&](int n) {
        for (int i = 0; i < n; ++i) {
            EdgeModel e{Rid(),
                        nodes[rng() % nodes.size()],
                        nodes[rng() % nodes.size()],
                        types[rng() % 3],
                        static_cast<int64_t>(rng() % 50),
                        kOpen};
            if (rng() % 4 == 0) e.invalid_at = e.valid_at + 1 + static_cast<int64_t>(rng() % 50);
            e.rid = put_edge(e.from, e.to, e.type, e.valid_at, e.invalid_at);
            edges_.push_back(e);
        }
    };
    add_edges(70);
    ASSERT_TRUE(db().read_view->freeze_deltas());
    add_edges(50);  // these stay in the deltas

    int compared = 0;
    for (int64_t as_of : {int64_t{0}, int64_t{25}, int64_t{60}, kOpen}) {
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{"knows"}, std::vector<std::string>{"knows", "likes", "owns"}}) {
            const std::set<std::string> type_set(names.begin(), names.end());
            for (int s = 0; s < 8; ++s) {
                const Rid start = nodes[s * 5];
                // One hop: every visible out edge once, in any order.
                std::multiset<Rid> expected_out;
                for (const auto& e : edges_)
                    if (e.from == start && type_set.contains(e.type) && e.visible(as_of)) expected_out.insert(e.to);
                auto one = traverse(db(), query(start, names, as_of, 1000, 0, 0));
                ASSERT_TRUE(one) << one.error().text();
                std::multiset<Rid> got_out;
                for (const auto& r : *one) got_out.insert(r.header.rid);
                EXPECT_EQ(got_out, expected_out);

                for (uint8_t dir : {0, 1, 2}) {
                    for (auto [min_hops, max_hops] : {std::pair{0u, 1u}, std::pair{1u, 3u}, std::pair{2u, 4u}}) {
                        auto ref = reference_hops(start, type_set, as_of, dir, max_hops);
                        std::map<Rid, uint32_t> expected;
                        for (auto [n, h] : ref)
                            if (h >= min_hops) expected[n] = h;

                        auto walk = traverse_walk(db(), query(start, names, as_of, 100000, min_hops, max_hops, dir));
                        ASSERT_TRUE(walk) << walk.error().text();
                        std::map<Rid, uint32_t> got;
                        for (const auto& v : walk->visits) {
                            const RecordHeader& header = v.record.header;
                            EXPECT_TRUE(got.emplace(header.rid, v.depth).second) << "reported twice";
                            if (v.depth == 0) {
                                EXPECT_FALSE(v.via_edge);
                                continue;
                            }
                            ASSERT_TRUE(v.via_edge);
                            // The reported edge is visible, of an asked type, and joins the node
                            // to one reached a hop earlier.
                            auto it = std::find_if(edges_.begin(), edges_.end(),
                                                   [&](const EdgeModel& e) { return e.rid == *v.via_edge; });
                            ASSERT_NE(it, edges_.end());
                            EXPECT_TRUE(it->visible(as_of) && type_set.contains(it->type));
                            const Rid other = it->to == header.rid ? it->from : it->to;
                            EXPECT_EQ(ref.at(other) + 1, v.depth);
                        }
                        EXPECT_EQ(got, expected) << "dir " << int(dir) << " hops " << min_hops << ".." << max_hops;
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_EQ(compared, 4 * 2 * 8 * 3 * 3);
}

TEST_F(TraverseTest, WalkRecordsCarryBodiesPropertiesAndTheExplanation) {
    Rid a = node("a"), b = node("b"), c = node("c"), d = node("d");
    Rid ab = put_edge(a, b, "t");
    put_edge(b, c, "t");
    put_edge(a, d, "t");
    put_edge(c, a, "t");  // a cycle back to the start
    ASSERT_TRUE(db().records->delete_record(d, "engine"));

    auto walk = traverse_walk(db(), query(a, {"t", "unknown"}, kOpen, 100, 0, 5, 7, true));
    ASSERT_TRUE(walk) << walk.error().text();
    // Direction 7 walks out; d is reached but its record is gone; a never reappears.
    ASSERT_EQ(walk->visits.size(), 3u);
    EXPECT_EQ(walk->visits[0].record.header.rid, a);
    EXPECT_EQ(walk->visits[0].depth, 0u);
    EXPECT_FALSE(walk->visits[0].via_edge);
    EXPECT_EQ(walk->visits[0].record.body, bytes_of("a"));
    EXPECT_EQ(walk->visits[0].record.properties, (std::vector<TypedProperty>{prop("name", std::string("a"))}));
    EXPECT_EQ(walk->visits[1].record.header.rid, b);
    EXPECT_EQ(walk->visits[1].via_edge, ab);
    EXPECT_EQ(walk->visits[2].record.header.rid, c);
    EXPECT_EQ(walk->visits[2].depth, 2u);

    ASSERT_TRUE(walk->report);
    const WalkReport& x = *walk->report;
    EXPECT_EQ(x.edge_types, (std::vector<std::string>{"t", "unknown"}));
    EXPECT_EQ(x.edges_scanned, 4u);
    EXPECT_EQ(x.scanned_total, 4u);
    EXPECT_EQ(x.edges_out_of_time, 0u);
    EXPECT_EQ(x.max_hops, 5u);
    EXPECT_EQ(x.direction, static_cast<Direction>(7));

    // Without explain there is none; max_hops 0 walks one hop; limit 0 returns nothing.
    auto one_hop = traverse_walk(db(), query(a, {"t"}, kOpen, 100, 1, 0));
    ASSERT_TRUE(one_hop);
    EXPECT_FALSE(one_hop->report);
    ASSERT_EQ(one_hop->visits.size(), 1u);  // b; d reads as absent
    EXPECT_EQ(one_hop->visits[0].record.header.rid, b);
    auto explained = traverse_walk(db(), query(a, {"t"}, kOpen, 100, 1, 0, 0, true));
    EXPECT_EQ(explained->report->max_hops, 1u);
    auto nothing = traverse_walk(db(), query(a, {"t"}, kOpen, 0, 0, 3));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->visits.empty());
    auto start_only = traverse_walk(db(), query(a, {"t"}, kOpen, 1, 0, 3));
    ASSERT_EQ(start_only->visits.size(), 1u);

    // One hop returns header and client body, without properties; limit caps it.
    auto out = traverse(db(), query(a, {"t"}, kOpen, 1, 0, 0));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].header.rid, b);
    EXPECT_EQ((*out)[0].body, bytes_of("b"));
    EXPECT_TRUE((*out)[0].properties.empty());
}

// Deletes and time tombstones of edges reach the read-view as they happen, whether the edge sits
// in a delta or in a frozen snapshot: the walks at the latest time and at a time before the
// tombstones give the same rows before a restart, after a kill and after a clean restart.
TEST_F(TraverseTest, DeletedAndEndedEdgesLeaveTheWalkAtOnce) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "edges frozen into the snapshot" : "edges in the delta");
        const int64_t now = unix_micros_now();
        const int64_t before_tombstones = now - 2 * kSecondUs;
        Rid hub = node("hub");
        std::map<std::string, Rid> to;
        for (const char* n : {"kept", "deleted", "ended", "later", "batched", "by_property"}) to[n] = node(n);
        std::map<std::string, Rid> edge;
        for (const auto& [n, target] : to) {
            std::vector<TypedProperty> props;
            if (std::string(n) == "by_property") props.push_back(prop("doomed", int64_t{1}));
            edge[n] = put_edge(hub, target, "t", 0, kOpen, props);
        }
        if (frozen) {
            ASSERT_TRUE(db().read_view->freeze_deltas());
        }

        ASSERT_TRUE(delete_record(db(), edge["deleted"]));
        ASSERT_TRUE(tombstone_at(db(), edge["ended"], now - kSecondUs));
        ASSERT_TRUE(tombstone_at(db(), edge["later"], now + 3600 * kSecondUs));
        ASSERT_TRUE(tombstone_at_batch(db(), std::vector<TombstoneItem>{{edge["batched"], now - kSecondUs}}));
        ASSERT_TRUE(delete_by_property(db(), DeleteByPropertyQuery{"doomed", "1", RecordKind::Edge}));

        // Out from the hub and in to each target, so that both directions are asked.
        auto rows = [&](int64_t t) {
            std::set<uint64_t> out;
            auto walk = traverse_walk(db(), query(hub, {"t"}, t, 100, 1, 1));
            EXPECT_TRUE(walk);
            if (walk)
                for (const auto& v : walk->visits) out.insert(v.record.header.rid.raw());
            for (const auto& [n, target] : to) {
                auto back = traverse_walk(db(), query(target, {"t"}, t, 100, 1, 1, 1));
                EXPECT_TRUE(back);
                if (back && !back->visits.empty()) out.insert(~target.raw());
            }
            return out;
        };
        const std::set<uint64_t> latest{to["kept"].raw(), ~to["kept"].raw()};
        const std::set<uint64_t> earlier{to["kept"].raw(),    ~to["kept"].raw(),   to["ended"].raw(),
                                         ~to["ended"].raw(),  to["later"].raw(),   ~to["later"].raw(),
                                         to["batched"].raw(), ~to["batched"].raw()};
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(rows(kOpen), latest);
            EXPECT_EQ(rows(before_tombstones), earlier);
        };
        check("at once");
        reopen();
        check("after a kill");
        close_and_reopen();
        check("after a clean restart");

        ASSERT_TRUE(truncate_kind(db(), RecordKind::Edge));
        EXPECT_TRUE(rows(before_tombstones).empty()) << "truncated";
        reopen();
        EXPECT_TRUE(rows(before_tombstones).empty()) << "truncated, after a kill";
    }
}

// An edge type may be the empty name; the restore of type names at a fast-path open keeps it.
TEST_F(TraverseTest, TheEmptyEdgeTypeSurvivesEveryRestart) {
    Rid a = node("a"), b = node("b"), c = node("c");
    put_edge(a, b, "");
    put_edge(a, c, "named");
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(out_neighbours(db(), a, {""}), std::vector<uint64_t>{b.raw()});
        EXPECT_EQ(out_neighbours(db(), a, {"named"}), std::vector<uint64_t>{c.raw()});
    };
    check("at once");
    close_and_reopen();
    check("after a clean restart");
    reopen();
    check("after a kill");
}

// The edge log keeps type ids, not names: a type keeps its name through every stop however many
// types lost their last edge before it (here more such ids than there are live types, all
// renamed away in one transaction to keep the test quick).
TEST_F(TraverseTest, EdgeTypesKeepTheirNamesAfterManyTypesWentAway) {
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean stop" : "kill");
        TestDatabase t{read_options()};
        Rid a = testing::put(*t, RecordKind::Node), b = testing::put(*t, RecordKind::Node),
            c = testing::put(*t, RecordKind::Node);
        auto neighbours = [&] { return out_neighbours(*t, a, {"keep"}); };
        std::vector<RecordInput> gone;
        for (int i = 0; i < 4097; ++i)
            gone.push_back({header_of(RecordKind::Edge, 0), edge_body(a, b, "gone " + std::to_string(i))});
        auto rids = bulk_insert(*t, std::move(gone));
        ASSERT_TRUE(rids);
        ASSERT_TRUE(begin_transaction(*t));
        for (Rid r : *rids) ASSERT_TRUE(update_record(*t, r, edge_body(a, b, "renamed")));
        ASSERT_TRUE(commit_transaction(*t));
        testing::put_edge(*t, a, b, "keep");
        ASSERT_EQ(neighbours(), std::vector<uint64_t>{b.raw()});

        if (clean) {
            t.close_and_reopen();
        } else {
            t.reopen();
        }
        EXPECT_EQ(neighbours(), std::vector<uint64_t>{b.raw()});
        EXPECT_EQ(t->read_view->neighbours(a, std::vector<std::string>{"renamed"}, kLatestAsOf, 5000).size(), 4097u);
        // A new edge of the type joins the old ones under the same name.
        testing::put_edge(*t, a, c, "keep");
        EXPECT_EQ(neighbours(), (std::vector<uint64_t>{b.raw(), c.raw()}));
        t.close_and_reopen();
        EXPECT_EQ(neighbours(), (std::vector<uint64_t>{b.raw(), c.raw()})) << "after a further clean stop";
    }
}

// An edge log whose type id for an edge no longer matches its record (an append lost after a
// change of type) cannot name that id: the open places the edges from the records instead.
TEST_F(TraverseTest, AnEdgeLogAtOddsWithTheRecordsHasTheEdgesRebuilt) {
    Rid a = node("a"), b = node("b"), c = node("c");
    put_edge(a, b, "x");
    Rid moved = put_edge(a, c, "y");
    ASSERT_TRUE(update_record(db(), moved, edge_body(a, c, "x")));
    ASSERT_EQ(out_neighbours(db(), a, {"x"}), (std::vector<uint64_t>{b.raw(), c.raw()}));
    const uint32_t y = db().read_view->adjacency().type_ids(std::vector<std::string>{"y"}).at(0);
    ASSERT_TRUE(db().edge_adj_persistence->append({.source = a, .target = c, .edge = moved, .type_id = y}));
    close_and_reopen();
    EXPECT_EQ(out_neighbours(db(), a, {"x"}), (std::vector<uint64_t>{b.raw(), c.raw()}));
}

TEST_F(TraverseTest, UndecodablePropertiesFailTheTraversal) {
    Rid a = node("a");
    Rid bad = put_raw(RecordKind::Node, malformed_body());
    put_edge(a, bad, "t");
    auto one = traverse(db(), query(a, {"t"}, kOpen, 10, 0, 0));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), EngineError::Kind::Codec);
    auto walk = traverse_walk(db(), query(a, {"t"}, kOpen, 10, 0, 2));
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.error().kind(), EngineError::Kind::Codec);
}

}  // namespace
}  // namespace orvanel::engine::testing

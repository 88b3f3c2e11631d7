// Read-view inserts, tables, the edge log hand-off, recovered edges and capacity folds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "graph_fixture.h"
#include "support/scoped_fault.h"
#include "support/temp_dir.h"

namespace orvanel::graph {
namespace {

using testing::add_edge;
using testing::edge_header;
using testing::fixed_body;
using testing::RecordingSink;

using testing::kKnows;

TEST(ReadView, InsertsAnEdgeInBothDirectionsAndLogsIt) {
    ReadView view(100, std::nullopt);
    auto sink = std::make_shared<RecordingSink>();
    view.attach_edge_log(sink);

    // A header of another kind is refused even with a well-formed body, and line for line the next
    // case refuses a valid header whose body was cut to five bytes. Both come before any good
    // insert, so a partial write would show up as a nonzero count.
    RecordHeader node = edge_header(9);
    node.kind = RecordKind::Node;
    EXPECT_FALSE(view.insert_edge(node, fixed_body("knows", 1, 2)));
    auto short_body = fixed_body("x", 1, 2);
    short_body.resize(5);
    EXPECT_FALSE(view.insert_edge(edge_header(9), short_body));
    // The three counters are unsigned, so their sum is zero only when neither direction took an
    // entry and no edge was counted.
    EXPECT_EQ(view.out_delta_entries() + view.in_delta_entries() + view.edge_count(), 0u);
    EXPECT_TRUE(sink->records.empty());

    // The times, episode and schema version all differ from each other, so two fields swapped on
    // the way into the delta would fail the comparison.
    RecordHeader h = edge_header(100, 5, 50);
    h.episode_id = 7;
    h.schema_ver = 3;
    h.flags = kFlagEdge;
    ASSERT_TRUE(view.insert_edge(h, fixed_body("knows", 1, 2)));
    ASSERT_TRUE(view.insert_edge(h, fixed_body("knows", 1, 2)));  // held twice, counted once

    // The id is read back by name, and at(0) throws if the insert did not intern "knows".
    uint32_t type = view.adjacency().type_ids(kKnows).at(0);
    auto out = view.adjacency().delta_groups(Direction::Outgoing);
    auto in = view.adjacency().delta_groups(Direction::Incoming);
    // The outgoing group is keyed by source 1 and type, so its entries name target 2 as the
    // neighbour. The incoming group is keyed by target 2 and names source 1; nothing else differs
    // between the two entries.
    DeltaEdge want{Rid(2), Rid(100), 5, 50, 7, 3, kFlagEdge};
    EXPECT_EQ(out.at({1, type}), (std::vector<DeltaEdge>{want, want}));
    want.neighbour = Rid(1);
    EXPECT_EQ(in.at({2, type}), (std::vector<DeltaEdge>{want, want}));
    // Delta entries count insertions, giving two per direction, while edge_count counts distinct
    // edge ids and stays at one for Rid 100.
    EXPECT_EQ(view.out_delta_entries(), 2u);
    EXPECT_EQ(view.in_delta_entries(), 2u);
    EXPECT_EQ(view.edge_count(), 1u);

    // The log follows the insertions, not the distinct edges: the repeated insert is appended as
    // well.
    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(sink->records[0].op, kEdgeLogInsert);
    EXPECT_EQ(sink->records[0].source, Rid(1));
    EXPECT_EQ(sink->records[0].target, Rid(2));
    EXPECT_EQ(sink->records[0].edge, Rid(100));
    EXPECT_EQ(sink->records[0].type_id, type);
}

TEST(ReadView, TypeAndUuidTables) {
    Adjacency adjacency(0, std::nullopt);
    Placement view(adjacency);
    // A capacity of 0 is raised to 1.
    EXPECT_EQ(adjacency.delta_capacity(), 1u);
    // Type ids start at 1 and follow first use. Asking for "A" again returns its old id and uses
    // up no number.
    EXPECT_EQ(adjacency.intern_edge_type("A"), 1u);
    EXPECT_EQ(adjacency.intern_edge_type("C"), 2u);
    EXPECT_EQ(adjacency.intern_edge_type("A"), 1u);
    // "B" was never interned and is left out of the answer without being given an id, while "A"
    // asked for twice yields its id twice: {1, 1}.
    std::vector<std::string> names = {"A", "B", "A"};
    EXPECT_EQ(adjacency.type_ids(names), (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(adjacency.type_ids({}).empty());

    view.insert_node_uuid("", Rid(1));
    EXPECT_EQ(view.node_uuid_count(), 0u);
    view.insert_node_uuid("u", Rid(1));
    // The second record claiming "u" becomes its answer, and the table still holds one entry for
    // it.
    view.insert_node_uuid("u", Rid(2));
    EXPECT_EQ(view.node_uuid_count(), 1u);
    EXPECT_EQ(view.resolve_node_uuid("u"), Rid(2));
    EXPECT_EQ(view.resolve_node_uuid("v"), std::nullopt);

    // The bulk load skips empty UUIDs, replaces known ones and keeps the rest; an id claimed
    // (it named two node records) names the highest of its holders and the loaded records.
    view.insert_node_uuid("k", Rid(5));
    const std::vector<std::pair<std::string_view, Rid>> bulk = {
        {"", Rid(9)}, {"k", Rid(3)}, {"w", Rid(4)}, {"u", Rid(1)}};
    view.insert_node_uuids(bulk);
    // The entries are now "u", "k" and "w". "k" had named only Rid 5, so the loaded Rid 3 replaces
    // it although it is lower; "u" had named both Rid 1 and Rid 2, so the loaded Rid 1 loses to 2.
    EXPECT_EQ(view.node_uuid_count(), 3u);
    EXPECT_EQ(view.resolve_node_uuid("k"), Rid(3));
    EXPECT_EQ(view.resolve_node_uuid("w"), Rid(4));
    EXPECT_EQ(view.resolve_node_uuid("u"), Rid(2));
}

TEST(ReadView, BatchInsertKeepsBatchOrderAfterHeldEdgesAndLogsOnce) {
    ReadView view(100, std::nullopt);
    auto sink = std::make_shared<RecordingSink>();
    view.attach_edge_log(sink);
    // This edge goes in before the batch, so the order check below covers held edges as well as
    // the batch's own.
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));

    RecordHeader node = edge_header(99);
    node.kind = RecordKind::Node;
    auto b1 = fixed_body("knows", 1, 3), b2 = fixed_body("knows", 1, 4), bad = std::vector<uint8_t>{1};
    // The second input has the wrong kind and the third a one-byte body. Each is skipped by
    // itself, and edges 11 and 13 on either side of them still go in, which gives the count of 2.
    std::vector<EdgeInput> batch = {{edge_header(11), b1}, {node, b1}, {edge_header(12), bad}, {edge_header(13), b2}};
    EXPECT_EQ(view.insert_edges(batch), 2u);

    uint32_t type = view.adjacency().type_ids(kKnows).at(0);
    auto out = view.adjacency().delta_groups(Direction::Outgoing).at({1, type});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].edge, Rid(10));
    EXPECT_EQ(out[1].edge, Rid(11));
    EXPECT_EQ(out[2].edge, Rid(13));
    EXPECT_EQ(view.edge_count(), 3u);
    // Both accepted edges reach the log as one batch; the single insert of edge 10 does not count
    // as one. That leaves three records: 10, 11, 13.
    EXPECT_EQ(sink->batches, 1);
    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[2].edge, Rid(13));

    // With no acceptable edge the log is not called at all, so the batch count stays where it was.
    std::vector<EdgeInput> none = {{node, b1}};
    EXPECT_EQ(view.insert_edges(none), 0u);
    EXPECT_EQ(sink->batches, 1);
}

TEST(ReadView, FailedLogAppendIsLoggedAndTheEdgeStays) {
    ReadView view(100, std::nullopt, "db1");
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_appends = true;
    view.attach_edge_log(sink);
    // The capture has to exist before the inserts, since it is what collects their warnings.
    log::ScopedCapture capture;

    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));
    auto b = fixed_body("knows", 1, 3);
    std::vector<EdgeInput> batch = {{edge_header(11), b}};
    EXPECT_EQ(view.insert_edges(batch), 1u);

    auto events = capture.find("edge_adj: insert append failed; next boot may rebuild this edge");
    // One warning comes from the single insert and one from the batch, each naming its own edge.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, kGraphLogTarget);
    EXPECT_EQ(events[0].field("edge_rid"), "10");
    EXPECT_EQ(events[0].field("db"), "db1");
    EXPECT_EQ(events[1].field("edge_rid"), "11");
    // Both inserts returned success and both edges are still answered: a failed append is reported
    // but does not undo the insert.
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(2), Rid(3)}));
    EXPECT_EQ(view.edge_count(), 2u);
}

TEST(ReadView, ManifestCallsNeedAnAttachedLog) {
    ReadView view(100, std::nullopt);
    EXPECT_FALSE(view.set_edge_adj_lsn(5));
    EXPECT_EQ(view.flush_edge_adj_manifest(), false);

    auto sink = std::make_shared<RecordingSink>();
    view.attach_edge_log(sink);
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));
    ASSERT_TRUE(add_edge(view, 11, "knows", 1, 3));
    EXPECT_TRUE(view.set_edge_adj_lsn(5));
    EXPECT_EQ(sink->lsn, 5u);
    EXPECT_EQ(view.flush_edge_adj_manifest(), true);
    // The flush hands the sink a count of 2, matching the two edges inserted above.
    EXPECT_EQ(sink->manifest_count, 2u);
}

TEST(ReadView, RecoveredEdgesKeepTheirTimesAndTypeIds) {
    Adjacency adjacency(100, std::nullopt);
    Placement view(adjacency);
    auto sink = std::make_shared<RecordingSink>();
    view.attach_edge_log(sink);
    // The fields run source, target, edge, type id, valid from, invalid from, episode, schema
    // version, flags. The sink is already attached, so an append made by recovery would be seen.
    view.load_recovered_edges({
        {Rid(1), Rid(2), Rid(10), 7, 100, 200, 4, 1, 0},
        {Rid(1), Rid(3), Rid(11), 7},  // no header copy: valid from 0, open
    });
    EXPECT_TRUE(sink->records.empty());
    EXPECT_EQ(view.edge_count(), 2u);
    // The highest recovered type id is 7, so the next new name gets 8. A lower start could hand
    // out 7 and mix the new type's edges with the recovered ones.
    EXPECT_EQ(adjacency.intern_edge_type("new"), 8u);

    // Recovered type ids have no name: walk them through the delta directly.
    auto out = adjacency.delta_groups(Direction::Outgoing).at({1, 7});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (DeltaEdge{Rid(2), Rid(10), 100, 200, 4, 1, 0}));
    EXPECT_EQ(adjacency.delta_groups(Direction::Incoming).at({3, 7}).at(0).neighbour, Rid(1));

    Adjacency top(100, std::nullopt);
    // With the largest id already taken, the next one stays at UINT32_MAX instead of wrapping
    // round to 0.
    Placement(top).load_recovered_edges({{Rid(1), Rid(2), Rid(10), UINT32_MAX}});
    EXPECT_EQ(top.intern_edge_type("x"), UINT32_MAX);
}

// Recovered edges are answered with their own times once a name maps to their type.
TEST(ReadView, RecoveredEdgesAnswerAsOfTheirTimes) {
    Adjacency view(100, std::nullopt);
    // Interning first gives "knows" the id 1 that the recovered edges carry, so a lookup by name
    // can find them.
    ASSERT_EQ(view.intern_edge_type("knows"), 1u);
    Placement(view).load_recovered_edges({{Rid(1), Rid(2), Rid(10), 1, 100, 200}, {Rid(1), Rid(3), Rid(11), 1}});
    // Edge 10 is valid from 100 up to but not including 200, and edge 11 is open from 0. Hence 50
    // sees only 11, 100 sees both, and 200 sees 11 alone.
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 50, 10), (std::vector<Rid>{Rid(3)}));
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 100, 10), (std::vector<Rid>{Rid(2), Rid(3)}));
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 200, 10), (std::vector<Rid>{Rid(3)}));
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, -1, 10), (std::vector<Rid>{}));
    // An open edge is still visible when as_of equals the open marker itself, so the marker does
    // not act as an ordinary exclusive end.
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, kOpenInvalidAt, 10), (std::vector<Rid>{Rid(3)}));
}

TEST(ReadView, RecoveredEdgesBeyondCapacityAreFoldedNotTrimmed) {
    orvanel::testing::TempDir dir;
    Adjacency view(2, dir.path() / "read-view");
    ASSERT_EQ(view.intern_edge_type("knows"), 1u);
    std::vector<RecoveredEdge> edges;
    // The sources alternate 1, 2, 1, 2, 1, the targets run from 10 to 14 and the start times are
    // 0, 7, 14, 21, 28.
    for (uint64_t i = 0; i < 5; ++i) edges.push_back({Rid(1 + i % 2), Rid(10 + i), Rid(100 + i), 1, int64_t(i) * 7});
    Placement(view).load_recovered_edges(edges);
    // Five edges exceed the capacity of 2, so the load ends with both deltas empty and the edges
    // in the files.
    EXPECT_EQ(view.out_delta_entries() + view.in_delta_entries(), 0u);
    EXPECT_TRUE(fs::path_exists(dir.path() / "read-view" / "in-adjacency.bin"));
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 100, 10), (std::vector<Rid>{Rid(10), Rid(12), Rid(14)}));
    // Target 12 starts at 14, so at 13 only target 10 is visible: the start times survived the
    // fold.
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 13, 10), (std::vector<Rid>{Rid(10)}));
}

TEST(ReadView, ReachingCapacityKeepsEveryEdgeAndAsksForOneFold) {
    ReadView view(3, std::nullopt);
    int calls = 0;
    view.set_fold_hook([&] { ++calls; });
    // The sources run 1, 2, 3, 1, 2, 3. The third insert reaches the capacity and calls the hook;
    // the next three find the request pending and do not call it again.
    for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(add_edge(view, 100 + i, "knows", 1 + i % 3, 10 + i));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(view.adjacency().fold_requested());
    // Capacity only triggers the request. Inserts go on past it, and all six entries wait in the
    // delta until someone folds.
    EXPECT_EQ(view.out_delta_entries(), 6u);
    EXPECT_EQ(view.edge_count(), 6u);
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(10), Rid(13)}));

    // The fold clears the request as well as the delta, which is what lets the next three inserts
    // call the hook a second time.
    ASSERT_TRUE(view.fold_at_capacity());
    EXPECT_FALSE(view.adjacency().fold_requested());
    EXPECT_EQ(view.out_delta_entries(), 0u);
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(10), Rid(13)}));

    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(add_edge(view, 200 + i, "knows", 1, 20 + i));
    EXPECT_EQ(calls, 2);

    // A pending request reaches a hook set later at once.
    int late = 0;
    view.set_fold_hook([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(ReadView, FailedCapacityFoldKeepsEdgesLogsAndBacksOff) {
    orvanel::testing::TempDir dir;
    ReadView view(2, dir.path() / "read-view", "db1");
    int calls = 0;
    view.set_fold_hook([&] { ++calls; });
    for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(add_edge(view, 100 + i, "knows", 1, 10 + i));
    ASSERT_EQ(calls, 1);

    log::ScopedCapture capture;
    auto folded = [&] {
        // The fault lives only inside this lambda, so the write to out-adjacency fails with EIO
        // during this one fold and the later fold can succeed.
        orvanel::testing::ScopedFault fault({{fs::Op::Write, "out-adjacency", EIO, 0, 1}});
        return view.fold_at_capacity();
    }();
    ASSERT_FALSE(folded);
    auto events = capture.find("read-view: edge delta fold failed; edges stay in the delta");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("db"), "db1");
    EXPECT_EQ(view.out_delta_entries(), 2u);
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(10), Rid(11)}));

    // The next request waits until the delta has doubled.
    ASSERT_TRUE(add_edge(view, 102, "knows", 1, 12));
    // The failed fold left two entries, so the next request comes at four: the third edge asks for
    // nothing and the fourth calls the hook.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(add_edge(view, 103, "knows", 1, 13));
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(view.fold_at_capacity());
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(10), Rid(11), Rid(12), Rid(13)}));
}

// Writers keep inserting while folds run on another thread, as the engine schedules them.
TEST(ReadView, FoldsOffTheWriterThreadLoseNothing) {
    orvanel::testing::TempDir dir;
    // The capacity is far below the 3000 edges written, so folds are requested while the writers
    // are still inserting.
    ReadView view(64, dir.path() / "read-view");
    std::atomic<int> pending{0};
    view.set_fold_hook([&] { pending.fetch_add(1); });
    std::atomic<bool> done{false};
    std::thread folder([&] {
        // The loop ends only when the writers are done and no request is left, so a fold asked for
        // by the last inserts still runs.
        while (!done.load() || pending.load() > 0) {
            if (pending.load() > 0) {
                // The request is taken off before the fold, so one raised while the fold runs adds
                // its own count and is served on a later turn.
                pending.fetch_sub(1);
                ASSERT_TRUE(view.fold_at_capacity());
            } else {
                std::this_thread::yield();
            }
        }
    });
    constexpr uint64_t kWriters = 2, kEach = 1500;
    std::vector<std::thread> writers;
    for (uint64_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (uint64_t i = 0; i < kEach; ++i) {
                // Writer 0 uses n from 0 to 1499 and writer 1 from 1500 to 2999, so edge ids never
                // collide. Each writer also has its own source node, which makes the order of that
                // node's edges predictable.
                uint64_t n = w * kEach + i;
                ASSERT_TRUE(add_edge(view, 1000 + n, "knows", 1 + w, 10000 + n, int64_t(n)));
            }
        });
    }
    for (auto& t : writers) t.join();
    // This is set only after the writers have joined, so the hook cannot raise a request once the
    // folder has seen both conditions to stop.
    done.store(true);
    folder.join();
    EXPECT_EQ(view.edge_count(), kWriters * kEach);
    for (uint64_t w = 0; w < kWriters; ++w) {
        // The edges are open and start at n, so the time just below the open marker sees every one
        // of them.
        auto got = view.neighbours(Rid(1 + w), kKnows, kOpenInvalidAt - 1, UINT64_MAX);
        ASSERT_EQ(got.size(), kEach);
        // Comparing by position shows that folds neither drop nor repeat an edge, nor change the
        // order its writer gave it.
        for (uint64_t i = 0; i < kEach; ++i) EXPECT_EQ(got[i], Rid(10000 + w * kEach + i));
    }
}

}  // namespace
}  // namespace orvanel::graph

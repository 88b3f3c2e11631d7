// Freezes: packing into type runs, the adjacency file, widened fields, and failures that leave
// the view as it was.
#include <gtest/gtest.h>

#include <random>

#include "core/bytes.h"
#include "graph/adjacency_file.h"
#include "graph_fixture.h"
#include "support/scoped_fault.h"
#include "support/temp_dir.h"

namespace orvanel::graph {
namespace {

using testing::add_edge;
using testing::edge_header;
using testing::fixed_body;

using testing::kKnows;

// Nothing here creates folder(), so a test can tell whether a freeze touched the disk by whether
// the path exists.
class FreezeTest : public ::testing::Test {
protected:
    fs::Path folder() const { return dir_.path() / "indexes" / "read-view"; }
    fs::Path out_file() const { return folder() / "out-adjacency.bin"; }
    // Dereferences the read result unchecked, so call it after a freeze that wrote the file.
    std::vector<uint8_t> out_bytes() const { return *fs::read_file(out_file()); }

    orvanel::testing::TempDir dir_;
};

// With no delta to pack, a freeze still reports success, but it creates neither the folder nor a
// run.
TEST_F(FreezeTest, EmptyDeltasWriteNothing) {
    ReadView view(100, folder());
    ASSERT_TRUE(view.freeze_deltas());
    EXPECT_FALSE(fs::path_exists(folder()));
    EXPECT_TRUE(view.adjacency().snapshot_runs(Direction::Outgoing).empty());
}

// The file is checked by an independent reader: the header, the 16-byte entries of a narrow run.
TEST_F(FreezeTest, NarrowRunMatchesTheSixteenByteEntry) {
    ReadView view(100, folder());
    // The id splits into an upper half of 2 and a lower half of 0x10. The edges of this run share
    // the upper half, so the run holds it once as rid_high and each entry keeps four bytes,
    // printed below as 16, 17 and 18.
    RecordHeader h = edge_header(0x0000000200000010ull, 1000);
    h.episode_id = 42;
    h.schema_ver = 5;
    h.flags = kFlagEdge;
    ASSERT_TRUE(view.insert_edge(h, fixed_body("knows", 1, 2)));
    ASSERT_TRUE(add_edge(view, 0x0000000200000011ull, "knows", 1, 3, 3000));
    ASSERT_TRUE(add_edge(view, 0x0000000200000012ull, "knows", 1, 4, 7000, 9000));
    ASSERT_TRUE(add_edge(view, 0x0000000200000013ull, "likes", 2, 4, 5));
    ASSERT_TRUE(view.freeze_deltas());
    EXPECT_EQ(view.out_delta_entries(), 0u);

    auto runs = view.adjacency().snapshot_runs(Direction::Outgoing);
    ASSERT_EQ(runs.size(), 2u);
    const TypeRun& run = runs[0];
    // The base is the smallest valid_at and the tick is the gcd of the distances from it: 1000,
    // 3000 and 7000 lie 0, 2000 and 6000 above the base, so the tick is 2000 and the stored values
    // are 0, 1 and 3. Edges without an end take no part in invalid_base, which leaves 9000 from
    // the one closed edge.
    EXPECT_EQ(run.valid_base, 1000);
    EXPECT_EQ(run.valid_tick, 2000u);
    EXPECT_EQ(run.invalid_base, 9000);
    EXPECT_EQ(run.rid_high, 2u);
    EXPECT_EQ(run.layout, EntryLayout{});
    EXPECT_EQ(run.layout.stride(), 16u);
    EXPECT_EQ(run.row_count, 4u);  // nodes 1, 2, 3, 4 in order met
    EXPECT_EQ(run.entries_offset % 16, 0u);
    // Entry positions count through the whole file, so the "likes" run starts after the three
    // "knows" entries.
    EXPECT_EQ(runs[1].first_entry, 3u);
    EXPECT_EQ(runs[1].entries_offset % 16, 0u);

    // The script stands inside double quotes on a shell command line, so its Python strings use
    // single quotes. The "<" formats read little-endian without padding, so a field written at the
    // wrong offset changes the printed numbers.
    std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "m,v,n,t,z=struct.unpack_from('<8sIIQQ',b,0)\n"
        "print(m.decode(),v,n,t,z)\n"
        "off=" +
        std::to_string(run.entries_offset) +
        "\n"
        "for i in range(3):\n"
        "  print(*struct.unpack_from('<IHHIHBB',b,off+16*i))\n"
        "print(*struct.unpack_from('<2I',b," +
        std::to_string(run.dictionary_offset) + "))\n";
    std::string out = orvanel::testing::run_command("/usr/bin/python3 -c \"" + script + "\" " + out_file().string());
    // Dense ids follow the order in which the freeze meets nodes, which the delta's map decides.
    auto id = [&](uint64_t rid) { return std::to_string(*view.adjacency().dense_id(Rid(rid))); };
    // The header line gives magic, version, run count, total entries and a zero. An entry line
    // gives neighbour id, valid tick, invalid tick, lower id half, episode index, schema and
    // flags. An invalid tick of 65535 marks an open edge, while the third edge's 0 means 9000, the
    // base itself. Episodes are indexes into the dictionary on the last line: index 0 is 42 and
    // index 1 is 0.
    EXPECT_EQ(out, "OVADJC02 2 2 4 0\n" + id(2) + " 0 65535 16 0 5 4\n" + id(3) + " 1 65535 17 1 0 0\n" + id(4) +
                       " 3 0 18 1 0 0\n"
                       "42 0\n");
    auto row = view.adjacency().snapshot_row(Direction::Outgoing, view.adjacency().type_ids(kKnows)[0], Rid(1));
    ASSERT_EQ(row.size(), 3u);
    // Reading the row back must undo the packing: tick 0 becomes 1000 again, 65535 becomes
    // kOpenInvalidAt and episode index 0 becomes 42.
    EXPECT_EQ(row[0], (FrozenEdge{Rid(0x0000000200000010ull), 1000, kOpenInvalidAt, *view.adjacency().dense_id(Rid(2)),
                                  42, 5, kFlagEdge}));
    EXPECT_EQ(row[2].invalid_at, 9000);
}

// One set of edge times and the byte widths that the run must choose for its two tick fields,
// which are sized independently of each other.
struct WidthCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> times;  // valid_at, invalid_at
    uint8_t valid_width;
    uint8_t invalid_width;
};

// Real microsecond times never fail a freeze: the run takes the narrowest tick field that holds
// them.
TEST_F(FreezeTest, TimesPickTheNarrowestFieldAndRoundTripExactly) {
    const int64_t open = kOpenInvalidAt;
    // Two bytes hold ticks up to 65533. Times 0 and 65533 alone have a gcd of 65533 and need just
    // ticks 0 and 1; adding time 1 brings the gcd down to 1, so 65533 still fits and 65534 needs
    // four bytes. In the u32 case the ends 1, 3 and 4000000000 also have a gcd of 1, and the
    // largest tick, 3999999999, fits four bytes. The last case spans 2^64 - 1, a distance that
    // signed subtraction cannot hold.
    std::vector<WidthCase> cases = {
        {"gcd 65533", {{0, open}, {65533, open}}, 2, 2},
        {"65533 ticks", {{0, open}, {1, open}, {65533, open}}, 2, 2},
        {"65534 ticks", {{0, open}, {1, open}, {65534, open}}, 4, 2},
        {"one closed among open", {{5, open}, {6, 123456789}, {7, open}}, 2, 2},
        {"microsecond times",
         {{1767225600123457, 1767225600999999},
          {1767312000000001, 1767312000000002},
          {1798761600000003, 1798761600500000},
          {1798761600000004, open}},
         8,
         8},
        {"seconds apart within u32", {{0, 4000000000}, {1, 1}, {2, 3}}, 2, 4},
        {"the whole i64 range", {{INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX - 1}, {0, 1}, {0, open}}, 8, 8},
    };
    for (const auto& c : cases) {
        // Each case gets a new view on the same folder. The row size check below would show edges
        // carried over from the case before.
        ReadView view(1000, folder());
        uint64_t e = 0x100;
        // Every edge joins the same two nodes, so they share one row in insertion order and row[k]
        // can be compared with times[k].
        for (auto [v, i] : c.times) ASSERT_TRUE(add_edge(view, e++, "knows", 1, 2, v, i));
        ASSERT_TRUE(view.freeze_deltas()) << c.name;
        auto runs = view.adjacency().snapshot_runs(Direction::Outgoing);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].layout.valid_width, c.valid_width) << c.name;
        EXPECT_EQ(runs[0].layout.invalid_width, c.invalid_width) << c.name;
        auto row = view.adjacency().snapshot_row(Direction::Outgoing, 1, Rid(1));
        ASSERT_EQ(row.size(), c.times.size());
        for (size_t k = 0; k < row.size(); ++k) {
            EXPECT_EQ(row[k].valid_at, c.times[k].first) << c.name << " " << k;
            EXPECT_EQ(row[k].invalid_at, c.times[k].second) << c.name << " " << k;
        }
    }
}

TEST_F(FreezeTest, OtherFieldsWidenInsteadOfFailing) {
    // Fills a new view, freezes it and returns copies of its first run and of node 1's row,
    // because the view itself ends with the call.
    auto freeze_one_run = [&](auto&& fill) {
        ReadView view(1 << 20, folder());
        fill(view);
        EXPECT_TRUE(view.freeze_deltas());
        return std::pair(view.adjacency().snapshot_runs(Direction::Outgoing).at(0),
                         view.adjacency().snapshot_row(Direction::Outgoing, 1, Rid(1)));
    };
    auto with_schemas = [](uint16_t a, uint16_t b) {
        // Captures by value, since the returned function is called after the parameters a and b
        // are gone.
        return [=](ReadView& v) {
            RecordHeader h = edge_header(1);
            h.schema_ver = a;
            v.insert_edge(h, fixed_body("knows", 1, 2));
            h.rid = Rid(2);
            h.schema_ver = b;
            v.insert_edge(h, fixed_body("knows", 1, 3));
        };
    };
    // The width follows the spread of the schema versions, not their size: 258 - 3 = 255 fits one
    // byte, while 259 - 3 = 256 needs two.
    auto [narrow, narrow_row] = freeze_one_run(with_schemas(3, 258));
    EXPECT_EQ(narrow.layout.schema_width, 1);
    auto [wide, wide_row] = freeze_one_run(with_schemas(3, 259));
    EXPECT_EQ(wide.layout.schema_width, 2);
    EXPECT_EQ(wide_row.at(1).schema_ver, 259);

    // Edge ids beyond the first 4 GiB of a bucket share no upper half.
    auto [rids, rid_row] = freeze_one_run([](ReadView& v) {
        // Both ids have the lower half 0x10 and differ just in the upper one, 0x00020000 against
        // 0x00020001. Four-byte ids would make the two edges read back as one.
        add_edge(v, 0x0002000000000010ull, "knows", 1, 2);
        add_edge(v, 0x0002000100000010ull, "knows", 1, 3);
    });
    EXPECT_EQ(rids.layout.rid_width, 8);
    EXPECT_EQ(rid_row.at(1).edge, Rid(0x0002000100000010ull));

    // Gives each of the n edges its own episode, so the dictionary grows to n. Multiples of 3 keep
    // an episode id apart from its index, so an index returned undecoded would fail the check.
    auto with_episodes = [](uint32_t n) {
        return [=](ReadView& v) {
            for (uint32_t k = 0; k < n; ++k) {
                RecordHeader h = edge_header(k + 1);
                h.episode_id = k * 3;
                v.insert_edge(h, fixed_body("knows", 1, 2));
            }
        };
    };
    auto [fits, fits_row] = freeze_one_run(with_episodes(65535));
    EXPECT_EQ(fits.layout.episode_width, 2);
    EXPECT_EQ(fits_row.back().episode_id, 65534u * 3);
    // The last index is now 65535, which a u16 could hold, yet the field must widen: two bytes
    // serve indexes up to 65534.
    auto [many, many_row] = freeze_one_run(with_episodes(65536));
    EXPECT_EQ(many.layout.episode_width, 4);
    EXPECT_EQ(many.dictionary_len, 65536u);
    EXPECT_EQ(many_row.back().episode_id, 65535u * 3);
}

TEST_F(FreezeTest, LaterFreezesKeepEarlierEdgesAheadInEachRow) {
    ReadView view(100, folder());
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));
    ASSERT_TRUE(add_edge(view, 11, "knows", 1, 3));
    ASSERT_TRUE(view.freeze_deltas());
    // Node 5 occurs only as a neighbour: it gets an id and an empty row in the runs packed after.
    ASSERT_TRUE(add_edge(view, 12, "knows", 1, 5));
    // Node 3 had no outgoing edge until now, and "likes" is a new type, so this freeze must extend
    // the old run and add a second one.
    ASSERT_TRUE(add_edge(view, 13, "knows", 3, 2));
    ASSERT_TRUE(add_edge(view, 14, "likes", 2, 1));
    ASSERT_TRUE(view.freeze_deltas());

    auto row = view.adjacency().snapshot_row(Direction::Outgoing, 1, Rid(1));
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0].edge, Rid(10));
    EXPECT_EQ(row[1].edge, Rid(11));
    EXPECT_EQ(row[2].edge, Rid(12));
    EXPECT_EQ(view.adjacency().dense_id(Rid(5)), 3u);  // the first freeze met nodes 1, 2 and 3
    auto runs = view.adjacency().snapshot_runs(Direction::Outgoing);
    ASSERT_EQ(runs.size(), 2u);
    for (const TypeRun& run : runs) {
        EXPECT_EQ(run.row_count, 4u);
        // A row is a half-open range of entries, so equal start and end mean that node 5, dense id
        // 3, has no outgoing edges in either run.
        EXPECT_EQ(run.row(3), (std::pair<uint64_t, uint64_t>{run.row_starts[3], run.row_starts[3]}));
    }
    auto bytes = out_bytes();
    // Offset 12 holds the run count and offset 16 the entry total: two edges from the first freeze
    // and three from the second. The file is written as a whole, not appended to.
    EXPECT_EQ(get_u32(bytes, 12), 2u);
    EXPECT_EQ(get_u64(bytes, 16), 5u);
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(2), Rid(3), Rid(5)}));
}

TEST_F(FreezeTest, InMemoryViewFreezesWithoutFiles) {
    // Without a folder the second freeze has no file to merge with, so the first edge must come
    // from the run kept in memory.
    ReadView view(100, std::nullopt);
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2, 1767225600123457));
    ASSERT_TRUE(view.freeze_deltas());
    ASSERT_TRUE(add_edge(view, 11, "knows", 1, 3));
    ASSERT_TRUE(view.freeze_deltas());
    auto row = view.adjacency().snapshot_row(Direction::Outgoing, 1, Rid(1));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].valid_at, 1767225600123457);
    // At time 0 edge 10 is not yet valid, which leaves node 3 alone even though the row holds both
    // edges.
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(3)}));
}

TEST(EdgeDeltaTest, PutBackPlacesTakenEdgesAheadOfNewOnes) {
    EdgeDelta delta;
    delta.append({1, 1}, DeltaEdge{Rid(2), Rid(10)});
    delta.append({2, 1}, DeltaEdge{Rid(3), Rid(11)});
    auto taken = delta.take();
    EXPECT_TRUE(delta.empty());
    // This edge arrives between take and put_back, in a group that was taken. Edge 10 must still
    // come before edge 12 afterwards, because a row keeps insertion order; the {2, 1} group
    // returns beside it, which makes three entries.
    delta.append({1, 1}, DeltaEdge{Rid(4), Rid(12)});
    delta.put_back(std::move(taken));
    EXPECT_EQ(delta.entries(), 3u);
    auto g = delta.group({1, 1});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].edge, Rid(10));
    EXPECT_EQ(g[1].edge, Rid(12));
}

// The out direction is written, the in direction's rename fails: the out side is the new one,
// the in side is exactly as before, and traversals still see every edge.
TEST_F(FreezeTest, FailedDirectionRestoresItsDeltaExactly) {
    ReadView view(100, folder());
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));
    ASSERT_TRUE(view.freeze_deltas());
    ASSERT_TRUE(add_edge(view, 11, "knows", 1, 3, 5));
    ASSERT_TRUE(add_edge(view, 12, "knows", 2, 3, 6));
    ASSERT_TRUE(add_edge(view, 13, "likes", 3, 1, 7));
    auto in_before = view.adjacency().delta_groups(Direction::Incoming);
    auto in_runs_before = view.adjacency().snapshot_runs(Direction::Incoming);

    // The fault lives as long as this lambda, so the retry at the end of the test runs without it.
    auto frozen = [&] {
        orvanel::testing::ScopedFault fault({{fs::Op::Rename, "in-adjacency", EIO, 0, 1}});
        return view.freeze_deltas();
    }();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().kind(), EngineError::Kind::Io);

    // The directions commit one after the other, out first, and a failure in the second does not
    // undo the first. For a while edge 11 is frozen on the out side and still in the delta on the
    // in side.
    EXPECT_EQ(view.out_delta_entries(), 0u);
    EXPECT_EQ(view.adjacency().snapshot_row(Direction::Outgoing, 1, Rid(1)).size(), 2u);
    EXPECT_EQ(view.adjacency().delta_groups(Direction::Incoming), in_before);
    EXPECT_EQ(view.in_delta_entries(), 3u);
    auto in_runs = view.adjacency().snapshot_runs(Direction::Incoming);
    ASSERT_EQ(in_runs.size(), in_runs_before.size());
    EXPECT_EQ(in_runs[0].entry_count, in_runs_before[0].entry_count);
    std::vector<std::string> both = {"knows", "likes"};
    // Edges 11 and 12 end at node 3 and are valid by time 100. Edge 13 starts there, so an
    // incoming walk does not follow it.
    auto walk = view.walk(Rid(3), both, Direction::Incoming, 100, 1, 1, 10);
    EXPECT_EQ(walk.rows.size(), 2u);

    // The next freeze folds what stayed.
    ASSERT_TRUE(view.freeze_deltas());
    EXPECT_EQ(view.in_delta_entries(), 0u);
    // The same walk now reads packed entries instead of the delta and must return equal rows in
    // the same order.
    EXPECT_EQ(view.walk(Rid(3), both, Direction::Incoming, 100, 1, 1, 10).rows, walk.rows);
}

TEST_F(FreezeTest, FailedOutDirectionLeavesBothDeltas) {
    ReadView view(100, folder());
    ASSERT_TRUE(add_edge(view, 10, "knows", 1, 2));
    auto out_before = view.adjacency().delta_groups(Direction::Outgoing);
    auto in_before = view.adjacency().delta_groups(Direction::Incoming);
    auto frozen = [&] {
        // The out file is the first one written, so failing it stops the freeze before the in
        // direction changes. ENOSPC is reported as DiskFull, apart from the Io kind that EIO
        // gives.
        orvanel::testing::ScopedFault fault({{fs::Op::Write, "out-adjacency", ENOSPC, 0, 1}});
        return view.freeze_deltas();
    }();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_EQ(view.adjacency().delta_groups(Direction::Outgoing), out_before);
    EXPECT_EQ(view.adjacency().delta_groups(Direction::Incoming), in_before);
    EXPECT_EQ(view.out_delta_entries(), 1u);
    EXPECT_TRUE(view.adjacency().snapshot_runs(Direction::Outgoing).empty());
    EXPECT_EQ(view.neighbours(Rid(1), kKnows, 0, 10), (std::vector<Rid>{Rid(2)}));
}

TEST(DenseNodeTableTest, RefusesNodesPastItsIdSpace) {
    // The limit is a parameter, so two nodes are enough to fill the table.
    DenseNodeTable table(2);
    EXPECT_EQ(table.assign(Rid(7)), 0u);
    EXPECT_EQ(table.assign(Rid(8)), 1u);
    // A node that already has an id gets the same one back, even when the table is full; the limit
    // applies to new nodes.
    EXPECT_EQ(table.assign(Rid(7)), 0u);
    auto refused = table.assign(Rid(9));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "read-view dense node id space exceeded u32");
}

}  // namespace
}  // namespace orvanel::graph

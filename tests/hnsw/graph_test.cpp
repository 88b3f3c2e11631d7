// Graph construction and insert: entry-point rule, linking, back-link overflow, re-insert,
// delete, whole-graph loads and the node-log hook.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fixtures.h"

namespace orvanel::hnsw {
namespace {

using testing::by_id;
using testing::header_for;
using testing::params;
using testing::RecordingLog;

const HnswNode* find(const std::vector<HnswNode>& nodes, uint64_t id) {
    for (const auto& n : nodes) {
        if (n.id == id) return &n;
    }
    return nullptr;
}

TEST(HnswDeathTest, MBelowTwoIsRefused) {
    EXPECT_DEATH(Hnsw(params(2, kMetricEuclidean, 1)), "M must be >= 2");
}

TEST(Hnsw, FirstInsertBecomesEntryAndIsLogged) {
    Hnsw unlogged(params(2));
    unlogged.insert(7, header_for(7), {1, 2});
    EXPECT_EQ(unlogged.len(), 1u);

    Hnsw g(params(2));
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    g.insert(7, header_for(7), {1, 2});
    auto entry = g.entry_point();
    ASSERT_TRUE(entry);
    auto nodes = g.snapshot_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(*entry, std::make_pair(uint64_t{7}, nodes[0].level));
    ASSERT_EQ(nodes[0].neighbours.size(), size_t{nodes[0].level} + 1);
    for (const auto& l : nodes[0].neighbours) EXPECT_TRUE(l.empty());
    ASSERT_EQ(log->appended.size(), 1u);
    EXPECT_EQ(log->appended[0], nodes[0]);
    // The log was fresh (dirty), so the insert wrote a manifest.
    ASSERT_EQ(log->manifests.size(), 1u);
    EXPECT_EQ(log->manifests[0].entry_id, 7u);
    EXPECT_EQ(log->manifests[0].node_count, 1u);
}

TEST(Hnsw, SecondInsertLinksBothWaysAndLogsTouchedNodes) {
    Hnsw g(params(2));
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    g.insert(1, header_for(1), {0, 0});
    g.insert(2, header_for(2), {1, 0});
    auto nodes = by_id(g.snapshot_nodes());
    unsigned shared = std::min(nodes[0].level, nodes[1].level);
    for (unsigned l = 0; l <= shared; ++l) {
        EXPECT_EQ(nodes[0].neighbours[l], NeighbourList{2}) << l;
        EXPECT_EQ(nodes[1].neighbours[l], NeighbourList{1}) << l;
    }
    // New node first, then its neighbours, each as it stands after the insert.
    ASSERT_EQ(log->appended.size(), 3u);
    EXPECT_EQ(log->appended[1], nodes[1]);
    EXPECT_EQ(log->appended[2], nodes[0]);
    EXPECT_EQ(log->manifests.size(), 1u) << "not dirty any more, no checkpoint due";
    log->checkpoint = true;
    g.insert(3, header_for(3), {2, 0});
    EXPECT_EQ(log->manifests.size(), 2u);
}

TEST(Hnsw, FailedAppendsLeaveTheInsertComplete) {
    Hnsw g(params(2));
    auto log = std::make_shared<RecordingLog>();
    log->fail_appends = true;
    g.attach_persistence(log);
    g.insert(1, header_for(1), {0, 0});
    g.insert(2, header_for(2), {1, 0});
    EXPECT_EQ(g.len(), 2u);
    EXPECT_EQ(log->appended.size(), 3u) << "each append is tried after a failed one";
}

// Over many inserts with m = 2 (frequent upper levels): the entry point is always the earliest
// node of the highest level so far, a node that raises it has empty lists above the old level,
// and no list ever exceeds its cap.
TEST(Hnsw, EntryPointRuleAndListCaps) {
    Hnsw g(params(3, kMetricEuclidean, 2));
    auto data = testing::clustered(300, 3, 4, 11);
    std::optional<std::pair<uint64_t, uint8_t>> expected;
    bool moved_once = false;
    for (uint64_t id = 1; id <= data.size(); ++id) {
        g.insert(id, header_for(id), data[id - 1]);
        auto nodes = g.snapshot_nodes();
        const HnswNode* node = find(nodes, id);
        ASSERT_NE(node, nullptr);
        if (!expected || node->level > expected->second) {
            if (expected) {
                moved_once = true;
                for (unsigned l = expected->second + 1; l <= node->level; ++l) {
                    EXPECT_TRUE(node->neighbours[l].empty()) << "id " << id << " level " << l;
                }
            }
            expected.emplace(id, node->level);
        }
        ASSERT_EQ(g.entry_point(), expected) << "after id " << id;
        for (unsigned l = 0; l < node->neighbours.size(); ++l) {
            EXPECT_LE(node->neighbours[l].size(), g.m()) << "new node, level " << l;
        }
    }
    EXPECT_TRUE(moved_once);
    for (const auto& n : g.snapshot_nodes()) {
        for (unsigned l = 0; l < n.neighbours.size(); ++l) {
            EXPECT_LE(n.neighbours[l].size(), l == 0 ? g.m0() : g.m());
            for (uint64_t other : n.neighbours[l]) EXPECT_NE(other, n.id) << "a node never lists itself";
        }
    }
}

// A hub at the origin and five points around it, each nearer to the hub than to each other:
// every new point links to the hub, whose level-0 list grows by back-links up to m0 = 4 (the
// newest at the end) and is re-selected at the fifth, nearest first and without the hub itself.
TEST(Hnsw, BackLinkOverflowReselectsTheList) {
    Hnsw g(params(2, kMetricEuclidean, 2));
    g.insert(100, header_for(100), {0, 0});
    auto hub_list = [&] { return find(g.snapshot_nodes(), 100)->neighbours[0]; };
    for (uint64_t i = 1; i <= 5; ++i) {
        double angle = 2 * std::numbers::pi * double(i) / 5.0;
        float r = 1.05f - 0.01f * float(i);  // later points lie nearer the hub
        g.insert(i, header_for(i), {r * float(std::cos(angle)), r * float(std::sin(angle))});
        if (i == 2) {
            // The hub is kept, the first point is rejected (nearer the hub) but tops the list up.
            EXPECT_EQ(find(g.snapshot_nodes(), 2)->neighbours[0], (NeighbourList{100, 1}));
        }
        if (i <= 4) {
            NeighbourList want;
            for (uint64_t j = 1; j <= i; ++j) want.push_back(j);
            EXPECT_EQ(hub_list(), want) << "after " << i;
        }
    }
    EXPECT_EQ(hub_list(), (NeighbourList{5, 4, 3, 2}));
}

// A new vector for a node, the entry node or another one, moves it without cutting anything
// off: it keeps its level (so the entry point stays right), is linked where the new vector lies,
// and the old neighbours that listed it link around its old place instead and are logged.
TEST(Hnsw, ReinsertMovesTheNodeAndRelinksItsOldNeighbours) {
    for (bool entry_node : {true, false}) {
        SCOPED_TRACE(entry_node);
        Hnsw g(params(2, kMetricEuclidean, 2));
        auto log = std::make_shared<RecordingLog>();
        g.attach_persistence(log);
        auto data = testing::clustered(60, 2, 3, 5);
        for (uint64_t id = 1; id <= data.size(); ++id) g.insert(id, header_for(id), data[id - 1]);
        const auto entry = *g.entry_point();
        ASSERT_GT(entry.second, 0) << "pick a data set whose entry sits above level 0";
        const uint64_t id = entry_node ? entry.first : 7;
        const auto before = g.snapshot_nodes();
        const HnswNode old = *find(before, id);
        std::vector<const HnswNode*> listed_it;
        for (const auto& n : before) {
            if (std::find(n.neighbours[0].begin(), n.neighbours[0].end(), id) != n.neighbours[0].end() &&
                std::find(old.neighbours[0].begin(), old.neighbours[0].end(), n.id) != old.neighbours[0].end())
                listed_it.push_back(&n);
        }
        ASSERT_FALSE(listed_it.empty());

        log->appended.clear();
        data[id - 1] = {9, 9};
        g.insert(id, header_for(id, 5), data[id - 1]);
        EXPECT_EQ(g.entry_point(), entry);
        const auto after = g.snapshot_nodes();
        const HnswNode* node = find(after, id);
        EXPECT_EQ(node->level, old.level);
        EXPECT_EQ(node->header.valid_at, 5);
        EXPECT_EQ(node->vector.values, (std::vector<float>{9, 9}));
        EXPECT_FALSE(node->neighbours[0].empty());
        for (const HnswNode* n : listed_it) {
            const auto& list = find(after, n->id)->neighbours[0];
            const bool still = std::find(list.begin(), list.end(), id) != list.end();
            const bool new_neighbour =
                std::find(node->neighbours[0].begin(), node->neighbours[0].end(), n->id) != node->neighbours[0].end();
            EXPECT_TRUE(!still || new_neighbour) << n->id << " still leads to the old place";
            EXPECT_TRUE(std::any_of(log->appended.begin(), log->appended.end(),
                                    [&](const HnswNode& a) { return a.id == n->id; }))
                << n->id << " relinked but not logged";
        }
        EXPECT_EQ(g.search(data[0], data.size() + 5).size(), data.size()) << "every node within reach";
        for (uint64_t i = 1; i <= data.size(); ++i) EXPECT_EQ(g.search(data[i - 1], 1).at(0).id, i);
    }
}

TEST(Hnsw, InsertIfAbsentNeverReplaces) {
    Hnsw g(params(2));
    g.insert(1, header_for(1, 5), {1, 1});
    EXPECT_FALSE(g.insert_if_absent(1, header_for(1, 7), {2, 2}));
    auto nodes = g.snapshot_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].header.valid_at, 5) << "the node held stays as it was";
    EXPECT_EQ(nodes[0].vector.values, (std::vector<float>{1, 1}));
    EXPECT_TRUE(g.insert_if_absent(2, header_for(2), {0, 1}));
    EXPECT_EQ(g.len(), 2u);
}

TEST(Hnsw, DeleteOnlyTombstones) {
    Hnsw g(params(2));
    g.insert(1, header_for(1), {0, 0});
    g.insert(2, header_for(2), {1, 0});
    auto before = by_id(g.snapshot_nodes());
    g.delete_node(99);
    EXPECT_EQ(by_id(g.snapshot_nodes()), before);
    g.delete_node(1);
    EXPECT_TRUE(g.contains(1));
    EXPECT_EQ(g.len(), 2u);
    auto after = by_id(g.snapshot_nodes());
    EXPECT_TRUE(after[0].tombstone);
    EXPECT_EQ(after[0].neighbours, before[0].neighbours);
    auto live = g.live_nodes();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, 2u);
    // A tombstoned node is still found by insert's searches and linked to new nodes.
    g.insert(3, header_for(3), {-1, 0});
    EXPECT_EQ(find(g.snapshot_nodes(), 3)->neighbours[0][0], 1u);
}

TEST(Hnsw, SameInsertsGiveIdenticalGraphs) {
    auto data = testing::clustered(400, 8, 5, 3);
    Hnsw a(params(8, kMetricCosine)), b(params(8, kMetricCosine));
    for (uint64_t id = 1; id <= data.size(); ++id) {
        a.insert(id, header_for(id), data[id - 1]);
        b.insert(id, header_for(id), data[id - 1]);
    }
    EXPECT_EQ(by_id(a.snapshot_nodes()), by_id(b.snapshot_nodes()));
    EXPECT_EQ(a.entry_point(), b.entry_point());
    EXPECT_EQ(a.seed(), kEngineSeed);
}

TEST(Hnsw, LoadAndReplaceNodes) {
    Hnsw source(params(2));
    for (uint64_t id = 1; id <= 30; ++id) source.insert(id, header_for(id), {float(id), float(id % 3)});
    auto nodes = source.snapshot_nodes();

    Hnsw g(params(2));
    g.load_nodes({});
    EXPECT_FALSE(g.entry_point());
    // The entry is the first node of the highest level, in list order.
    uint8_t top = 0;
    for (const auto& n : nodes) top = std::max(top, n.level);
    HnswNode twin = *std::find_if(nodes.begin(), nodes.end(), [&](const HnswNode& n) { return n.level == top; });
    twin.id = 1000;
    for (auto& l : twin.neighbours) l.push_back(5000);  // an id that is never present
    std::vector<HnswNode> with_twin = {twin};
    with_twin.insert(with_twin.end(), nodes.begin(), nodes.end());
    EXPECT_EQ(g.load_nodes(with_twin), 0u);
    EXPECT_EQ(g.entry_point(), std::make_pair(uint64_t{1000}, top));
    EXPECT_EQ(g.len(), 31u);
    EXPECT_FALSE(g.contains(5000));
    EXPECT_EQ(find(g.snapshot_nodes(), 1000)->neighbours[0].back(), 5000u);
    EXPECT_EQ(g.search(std::vector<float>{7, 1}, 1)[0].id, 7u);

    g.load_nodes({});
    EXPECT_EQ(g.entry_point(), std::make_pair(uint64_t{1000}, top)) << "an empty load changes nothing";

    // Nodes that would not decode to dims values are kept out.
    HnswNode short_one = nodes[0];
    short_one.id = 2000;
    short_one.vector.values = {1};
    HnswNode coded = nodes[0];
    coded.id = 2001;
    coded.vector = {VectorEncoding::SQ8, {}, {1, 2}};
    EXPECT_EQ(g.load_nodes({short_one, coded}), 2u);
    EXPECT_FALSE(g.contains(2000));
    EXPECT_FALSE(g.contains(2001));

    g.replace_nodes({nodes[3]});
    EXPECT_EQ(g.len(), 1u);
    EXPECT_EQ(g.entry_point(), std::make_pair(nodes[3].id, nodes[3].level));
    g.replace_nodes({});
    EXPECT_EQ(g.len(), 0u);
    EXPECT_FALSE(g.entry_point());
    EXPECT_TRUE(g.search(std::vector<float>{1, 1}, 3).empty());
}

// A replayed node log loaded into a graph that requests have written to since the open: what
// they wrote stays, the two parts reach each other, and the record store decides what is live.
TEST(Hnsw, RestoreKeepsNodesWrittenSinceAndLinksThemIn) {
    const auto old_data = testing::clustered(200, 8, 4, 11);
    const auto new_data = testing::clustered(40, 8, 4, 12);
    Hnsw source(params(8));
    for (uint64_t id = 1; id <= old_data.size(); ++id) source.insert(id, header_for(id), old_data[id - 1]);

    Hnsw g(params(8));
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    auto mirror = std::make_shared<Hnsw>(params(8));
    g.set_mirror(mirror);  // a compaction pass is under way
    for (uint64_t i = 0; i < new_data.size(); ++i) g.insert(1001 + i, header_for(1001 + i), new_data[i]);
    g.insert(5, header_for(5, 77), new_data[0]);  // written again since: newer than the log
    g.delete_node(1003);
    log->appended.clear();

    // Records 10 to 19 are deleted; record 20 was ended (a re-timing keeps valid_at).
    const LiveHeader live = [](uint64_t id) -> std::optional<RecordHeader> {
        if (id >= 10 && id < 20) return std::nullopt;
        return id == 20 ? header_for(id, 0, 9) : header_for(id);
    };
    const Hnsw::RestoreCounts counts = g.restore_nodes(source.snapshot_nodes(), live);
    EXPECT_EQ(counts.not_live, 10u);
    EXPECT_EQ(counts.refused, 0u);
    EXPECT_EQ(g.len(), 200u - 10u + 40u);

    auto found = [&](uint64_t id, const std::vector<float>& v) {
        for (const AnnHit& h : g.search(v, 5)) {
            if (h.id == id) return true;
        }
        return false;
    };
    for (uint64_t id = 1; id <= old_data.size(); ++id) {
        if (id == 5) continue;
        EXPECT_EQ(found(id, old_data[id - 1]), id < 10 || id >= 20) << id;
    }
    for (uint64_t i = 0; i < new_data.size(); ++i) EXPECT_TRUE(found(1001 + i, new_data[i])) << 1001 + i;
    EXPECT_FALSE(g.is_live(1003)) << "a tombstone set since stays";
    EXPECT_EQ(g.header_of(5)->valid_at, 77);
    EXPECT_EQ(g.header_of(20)->invalid_at, 9);

    uint8_t top = 0;
    for (const HnswNode& n : g.snapshot_nodes()) top = std::max(top, n.level);
    EXPECT_EQ(g.entry_point()->second, top);
    // The new links of the nodes written since reach the node log.
    for (uint64_t id = 1001; id <= 1040; ++id) EXPECT_TRUE(find(log->appended, id)) << id;
    // The loaded nodes reach the pass's graph too, so adopting it keeps them.
    EXPECT_TRUE(mirror->contains(1));
    EXPECT_FALSE(mirror->contains(10));
    EXPECT_EQ(mirror->header_of(20)->invalid_at, 9);
}

TEST(Hnsw, FlushManifest) {
    Hnsw g(params(2));
    auto none = g.flush_manifest();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    g.insert(4, header_for(4), {1, 1});
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    auto written = g.flush_manifest();
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((*written)->entry_id, 4u);
    EXPECT_EQ((*written)->node_count, 1u);
}

TEST(Hnsw, MirrorReceivesInsertsAndDeletes) {
    Hnsw g(params(2));
    auto mirror = std::make_shared<Hnsw>(params(2));
    g.insert(1, header_for(1), {0, 0});
    g.set_mirror(mirror);
    g.insert(2, header_for(2), {1, 1});
    g.delete_node(2);
    g.set_mirror(nullptr);
    g.insert(3, header_for(3), {2, 2});
    EXPECT_FALSE(mirror->contains(1));
    EXPECT_TRUE(mirror->contains(2));
    EXPECT_FALSE(mirror->contains(3));
    EXPECT_TRUE(mirror->live_nodes().empty());
}

TEST(Hnsw, AdoptMirrorReplacesTheLiveNodes) {
    Hnsw g(params(2));
    g.adopt_mirror();  // no mirror: nothing happens
    g.insert(1, header_for(1), {0, 0});
    g.insert(2, header_for(2), {5, 5});
    g.delete_node(2);
    auto rebuilt = std::make_shared<Hnsw>(params(2));
    g.set_mirror(rebuilt);
    for (const LiveNode& n : g.live_nodes()) {
        if (!rebuilt->contains(n.id)) rebuilt->insert(n.id, n.header, n.values);
    }
    g.insert(3, header_for(3), {1, 1});  // during the pass: reaches both graphs
    g.adopt_mirror();
    EXPECT_EQ(by_id(g.snapshot_nodes()), by_id(rebuilt->snapshot_nodes()));
    EXPECT_FALSE(g.contains(2));
    g.insert(4, header_for(4), {2, 2});  // after: the live graph only
    EXPECT_TRUE(g.contains(4));
    EXPECT_FALSE(rebuilt->contains(4));
}

// A new header copy decides what a search at a time sees, is the node log's latest word on the
// node, and survives a compaction pass whether the pass copied the node before or after it.
TEST(Hnsw, SetHeaderRetimesTheNodeEverywhere) {
    Hnsw g(params(2));
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    g.insert(1, header_for(1, 10), {0, 0});
    g.insert(2, header_for(2, 10), {1, 1});
    EXPECT_FALSE(g.set_header(9, header_for(9, 10, 20)));
    const size_t before = log->appended.size();
    ASSERT_TRUE(g.set_header(1, header_for(1, 10, 20)));
    ASSERT_EQ(log->appended.size(), before + 1);
    EXPECT_EQ(log->appended.back().id, 1u);
    EXPECT_EQ(log->appended.back().header.invalid_at, 20);
    const std::vector<float> q{0, 0};
    EXPECT_EQ(g.search(q, 1, SearchFilter{{}, 15}).at(0).id, 1u);
    EXPECT_EQ(g.search(q, 1, SearchFilter{{}, 20}).at(0).id, 2u);

    // During a pass: node 1 already copied into the mirror, node 2 not yet.
    auto rebuilt = std::make_shared<Hnsw>(params(2));
    g.set_mirror(rebuilt);
    rebuilt->insert(1, header_for(1, 10, 20), {0, 0});
    ASSERT_TRUE(g.set_header(1, header_for(1, 10, 30)));
    ASSERT_TRUE(g.set_header(2, header_for(2, 10, 40)));
    for (const LiveNode& n : g.live_nodes()) {
        if (!rebuilt->contains(n.id)) rebuilt->insert(n.id, n.header, n.values);
    }
    g.adopt_mirror();
    for (const HnswNode& n : g.snapshot_nodes()) EXPECT_EQ(n.header.invalid_at, n.id == 1 ? 30 : 40) << n.id;
}

// Nodes linked under a header no search sees take their records' headers when shown: only those
// the records give one, nothing appended to the node log, and in the mirror of a pass too.
TEST(Hnsw, ShowLiveGivesUnseenNodesTheirRecordsHeaders) {
    Hnsw g(params(2));
    auto log = std::make_shared<RecordingLog>();
    g.attach_persistence(log);
    RecordHeader unseen = header_for(1, 10);
    unseen.invalid_at = INT64_MIN;
    g.insert(1, unseen, {0, 0});
    unseen.rid = Rid(2);
    g.insert(2, unseen, {1, 1});
    g.insert(3, header_for(3, 10), {5, 5});
    const std::vector<float> q{0, 0};
    const auto found = [&] {
        std::vector<uint64_t> ids;
        for (const AnnHit& hit : g.search(q, 3, SearchFilter{})) ids.push_back(hit.id);
        return ids;
    };
    EXPECT_EQ(found(), std::vector<uint64_t>{3});  // reached through the unseen ones

    auto rebuilt = std::make_shared<Hnsw>(params(2));
    g.set_mirror(rebuilt);
    rebuilt->insert(1, unseen, {0, 0});  // copied before the show; node 2 after it
    const size_t appended = log->appended.size();
    const std::vector<uint64_t> ids{1, 2, 9};
    g.show_live(ids, [](uint64_t id) -> std::optional<RecordHeader> {
        if (id == 2) return std::nullopt;  // its record is not live
        return header_for(id, 10);
    });
    EXPECT_EQ(log->appended.size(), appended);
    EXPECT_EQ(found(), (std::vector<uint64_t>{1, 3}));
    for (const LiveNode& n : g.live_nodes()) {
        if (!rebuilt->contains(n.id)) rebuilt->insert(n.id, n.header, n.values);
    }
    g.adopt_mirror();
    EXPECT_EQ(found(), (std::vector<uint64_t>{1, 3}));
}

TEST(Hnsw, CodecGraphsStoreCodesAndDecode) {
    HnswParams p = params(4, kMetricCosine);
    p.codec = RaBitQCodec{std::vector<float>(4, 0.0f), 1.0f};
    Hnsw g(p);
    g.insert(1, header_for(1), {0.5f, -2.0f, 0.0f, 3.0f});
    g.insert(2, header_for(2), {-0.5f, 2.0f, 1.0f, -3.0f});
    auto nodes = by_id(g.snapshot_nodes());
    EXPECT_EQ(nodes[0].vector, (StoredVector{VectorEncoding::RaBitQ, {}, {0b1101}}));
    auto live = g.live_nodes();
    std::sort(live.begin(), live.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(live[0].values, (std::vector<float>{1, -1, 1, 1}));
    auto hits = g.search(std::vector<float>{1, -1, 1, 1}, 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, 1u);
    EXPECT_EQ(hits[0].distance, 0.0f);
    // A graph with a codec still decodes plain f32 nodes (as compaction leaves them).
    HnswNode plain = nodes[1];
    plain.id = 3;
    plain.vector = {VectorEncoding::F32, {-2, 1, -1, -1}, {}};
    EXPECT_EQ(g.load_nodes({plain}), 0u);
    EXPECT_EQ(g.search(std::vector<float>{-2, 1, -1, -1}, 1)[0].id, 3u);

    HnswParams q = params(3, kMetricEuclidean);
    q.codec = Sq8Codec{-1.0f, 127.5f};
    Hnsw s(q);
    s.insert(1, header_for(1), {-1, 0, 1});
    EXPECT_EQ(by_id(s.snapshot_nodes())[0].vector.bytes, (std::vector<uint8_t>{0, 128, 255}));
}

TEST(Hnsw, NeighbourDistances) {
    Hnsw g(params(2));
    g.insert(1, header_for(1), {0, 0});
    g.insert(2, header_for(2), {3, 4});
    auto d = g.neighbour_distances(0, 1, std::vector<float>{0, 0});
    EXPECT_EQ(d, (std::vector<AnnHit>{{2, 5.0f}}));
    EXPECT_TRUE(g.neighbour_distances(0, 42, std::vector<float>{0, 0}).empty());
    EXPECT_TRUE(g.neighbour_distances(200, 1, std::vector<float>{0, 0}).empty());
}

TEST(Hnsw, WrongLengthVectorsAreNotIndexed) {
    Hnsw g(params(3));
    g.insert(1, header_for(1), {1, 2});
    EXPECT_EQ(g.len(), 0u);
    g.insert(1, header_for(1), {1, 2, 3});
    EXPECT_TRUE(g.search(std::vector<float>{1, 2}, 1).empty());
}

}  // namespace
}  // namespace orvanel::hnsw

// Edges named by ids keep their endpoints when the view is rebuilt from the records: random
// sequences of node creates, deletes and rewrites over a few shared ids, and edge creates,
// batches, rewrites and deletes, run on one view; a second view, given only the endpoint log's
// records and the live records in another order, must walk every edge as the first does and
// resolve every id alike. Also: what the endpoint log is given, and that an edge whose ids each
// named one node record writes nothing to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <variant>

#include "graph/endpoint_sink.h"
#include "graph_fixture.h"

namespace orvanel::graph {
namespace {

using testing::edge_header;
using testing::fixed_body;

const std::vector<std::string> kTypes = {"t"};

std::vector<uint8_t> json_body(std::string_view source, std::string_view target) {
    std::string s =
        R"({"source":")" + std::string(source) + R"(","target":")" + std::string(target) + R"(","kind":"t"})";
    return {s.begin(), s.end()};
}

struct Claim {
    std::string uuid;
    uint64_t node;
    friend bool operator==(const Claim&, const Claim&) = default;
};
struct Pin {
    uint64_t edge, source, target;
    friend bool operator==(const Pin&, const Pin&) = default;
};
struct Unpin {
    uint64_t edge;
    friend bool operator==(const Unpin&, const Unpin&) = default;
};
using Written = std::variant<Claim, Pin, Unpin>;

class RecordingEndpoints : public EndpointSink {
public:
    Status claim(std::string_view uuid, Rid node) override {
        written.push_back(Claim{std::string(uuid), node.raw()});
        return {};
    }
    Status pin(Rid edge, Rid source, Rid target) override {
        written.push_back(Pin{edge.raw(), source.raw(), target.raw()});
        return {};
    }
    Status unpin(Rid edge) override {
        written.push_back(Unpin{edge.raw()});
        return {};
    }
    // Into a fresh view, as the open replays the log.
    void replay_into(NodeIds& ids) const {
        for (const Written& w : written) {
            if (const auto* c = std::get_if<Claim>(&w)) ids.load_claim(c->uuid, Rid(c->node));
            if (const auto* p = std::get_if<Pin>(&w)) ids.load_pin(Rid(p->edge), Rid(p->source), Rid(p->target));
            if (const auto* u = std::get_if<Unpin>(&w)) ids.load_unpin(Rid(u->edge));
        }
    }
    std::vector<Written> written;
};

// The records as the store holds them, and the running view fed as the engine feeds it.
struct History {
    explicit History(uint32_t seed) : rng(seed) { view.node_ids().attach(log); }

    std::string some_id() { return "n" + std::to_string(rng() % 10); }
    template <class Map>
    typename Map::iterator any_of(Map& m) {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        return it;
    }
    std::vector<uint8_t> some_body() {
        if (rng() % 8 == 0 && !nodes.empty()) return fixed_body("t", any_of(nodes)->first, any_of(nodes)->first);
        return json_body(some_id(), some_id());
    }

    void step() {
        const uint32_t op = rng() % 100;
        if (op < 22) {
            const uint64_t rid = next_node++;
            const std::string id = rng() % 10 == 0 ? std::string() : some_id();
            nodes[rid] = id;
            view.insert_node_uuid(id, Rid(rid));
        } else if (op < 28 && !nodes.empty()) {
            auto it = any_of(nodes);
            view.node_ids().release(it->second, Rid(it->first));
            nodes.erase(it);
        } else if (op < 32 && !nodes.empty()) {
            auto it = any_of(nodes);
            view.node_ids().release(it->second, Rid(it->first));
            it->second.clear();  // an update leaves the node without properties
        } else if (op < 70) {
            const uint64_t rid = next_edge++;
            edges[rid] = some_body();
            view.insert_edge(edge_header(rid), edges[rid]);
        } else if (op < 78) {
            std::vector<EdgeInput> batch;
            std::vector<RecordHeader> headers;
            for (int i = 0; i < 3; ++i) {
                const uint64_t rid = next_edge++;
                edges[rid] = some_body();
                headers.push_back(edge_header(rid));
            }
            for (const RecordHeader& h : headers) batch.push_back({h, edges[h.rid.raw()]});
            view.insert_edges(batch);
        } else if (op < 92 && !edges.empty()) {
            auto it = any_of(edges);
            it->second = some_body();
            view.rewrite_edge(edge_header(it->first), it->second);
        } else if (!edges.empty()) {
            auto it = any_of(edges);
            view.remove_edge(Rid(it->first));
            edges.erase(it);
        }
    }

    // A view rebuilt after an unclean stop: the endpoint log, then the live nodes and edges in
    // an order of their own.
    std::unique_ptr<ReadView> rebuilt() {
        auto v = std::make_unique<ReadView>(1000, std::nullopt);
        log->replay_into(v->node_ids());
        std::vector<std::pair<uint64_t, std::string>> n(nodes.begin(), nodes.end());
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> e(edges.begin(), edges.end());
        std::shuffle(n.begin(), n.end(), rng);
        std::shuffle(e.begin(), e.end(), rng);
        for (const auto& [rid, id] : n) v->restore_node_uuid(id, Rid(rid));
        for (const auto& [rid, body] : e) v->restore_edge(edge_header(rid), body);
        return v;
    }

    // Every walked edge as (from, to), once per edge.
    std::multiset<std::pair<uint64_t, uint64_t>> walked(const ReadView& v) const {
        std::multiset<std::pair<uint64_t, uint64_t>> out;
        for (uint64_t from = 1; from < next_node; ++from) {
            for (Rid to : v.neighbours(Rid(from), kTypes, kOpenInvalidAt, 100000)) out.insert({from, to.raw()});
        }
        return out;
    }

    std::mt19937 rng;
    std::shared_ptr<RecordingEndpoints> log = std::make_shared<RecordingEndpoints>();
    ReadView view{1000, std::nullopt};
    std::map<uint64_t, std::string> nodes;           // live nodes and the id each carries
    std::map<uint64_t, std::vector<uint8_t>> edges;  // live edges and their bodies
    uint64_t next_node = 1;
    uint64_t next_edge = 1'000'000;
};

TEST(EdgeEndpoints, ARebuildFromTheRecordsWalksEveryEdgeAsTheRunningViewDid) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        History run(seed);
        for (int i = 0; i < 4000; ++i) run.step();
        const auto rebuilt = run.rebuilt();
        const auto walked = run.walked(run.view);
        EXPECT_GT(walked.size(), 500u) << "seed " << seed;
        EXPECT_EQ(run.walked(*rebuilt), walked) << "seed " << seed;
        for (int i = 0; i < 10; ++i) {
            const std::string id = "n" + std::to_string(i);
            EXPECT_EQ(rebuilt->resolve_node_uuid(id), run.view.resolve_node_uuid(id)) << "seed " << seed << " " << id;
        }
        EXPECT_GT(run.log->written.size(), 0u);
    }
}

TEST(EdgeEndpoints, OnlyIdsThatNamedSeveralNodeRecordsReachTheLog) {
    History run(0);
    ReadView& v = run.view;
    v.insert_node_uuid("y", Rid(1));
    v.insert_node_uuid("x", Rid(2));
    ASSERT_TRUE(v.insert_edge(edge_header(100), json_body("y", "x")));
    v.insert_node_uuid("x", Rid(2));  // the same record again: nothing
    EXPECT_TRUE(run.log->written.empty());

    // The new version of "x": the id is claimed, with its first holder ahead of the new one.
    v.insert_node_uuid("x", Rid(3));
    ASSERT_TRUE(v.insert_edge(edge_header(101), json_body("y", "x")));
    EXPECT_EQ(run.log->written, (std::vector<Written>{Claim{"x", 2}, Claim{"x", 3}, Pin{101, 1, 3}}));

    // Moving the pinned edge to ids that each named one record unpins it; an edge through "y"
    // alone still writes nothing.
    v.insert_node_uuid("z", Rid(4));
    v.rewrite_edge(edge_header(101), json_body("y", "z"));
    ASSERT_TRUE(v.insert_edge(edge_header(102), json_body("z", "y")));
    EXPECT_EQ(run.log->written.back(), Written(Unpin{101}));
    EXPECT_EQ(run.log->written.size(), 4u);

    // A deleted node's id stays with it, claimed: the edge written next lies at it, pinned.
    v.node_ids().release("z", Rid(4));
    ASSERT_TRUE(v.insert_edge(edge_header(103), json_body("y", "z")));
    EXPECT_EQ(run.log->written.back(), Written(Pin{103, 1, 4}));
    v.node_ids().release("y", Rid(9));  // not the node the id names: nothing
    EXPECT_EQ(run.log->written.size(), 6u);
}

}  // namespace
}  // namespace orvanel::graph

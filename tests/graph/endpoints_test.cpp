// Edges named by ids keep their endpoints when the view is rebuilt from the records: random
// sequences of writes (node creates, deletes and rewrites over a few shared ids, edge creates,
// batches with nodes and edges, rewrites and deletes) run on one view as the engine runs them:
// the ids held, the endpoint log's entries written ahead of the records, then the index steps.
// At crash points a second view is rebuilt from the endpoint log as it stood before the index
// steps and from the live records (in another order), once without the write's records and once
// with them: it must walk every edge between live nodes as the first does and resolve every id
// alike. A third view is opened as after an unclean stop with an edge log whose manifest lies at
// an earlier point between writes: its live edges not written since as the log placed them, the
// edges written since and those that waited there placed again from their records. The log is
// rewritten with what is live now and then on the way. Also: what the log is given, and that an
// edge whose ids each named one node record writes nothing to it.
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
using testing::RecordingSink;

const std::vector<std::string> kTypes = {"t"};

using testing::json_body;

struct Claim {
    std::string uuid;
    uint64_t node;
    friend bool operator==(const Claim&, const Claim&) = default;
};
struct Pin {
    uint64_t edge, source, target;
    int64_t version = 0;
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
    Status pin(Rid edge, Rid source, Rid target, int64_t version) override {
        written.push_back(Pin{edge.raw(), source.raw(), target.raw(), version});
        return {};
    }
    Status unpin(Rid edge) override {
        written.push_back(Unpin{edge.raw()});
        return {};
    }
    Status sync() override { return {}; }
    bool past_bound() const override { return false; }
    Result<bool> rewrite(const LiveEndpoints& live) override {
        written.clear();
        for (const auto& [uuid, node] : live.claims) written.push_back(Claim{uuid, node.raw()});
        for (const auto& p : live.pins) written.push_back(Pin{p.edge.raw(), p.source.raw(), p.target.raw(), p.version});
        return true;
    }
    std::vector<Written> written;
};

struct EdgeRecord {
    std::vector<uint8_t> body;
    int64_t valid_at = 0;
};

// The records as the store holds them, and the running view fed as the engine feeds it.
struct History {
    explicit History(uint32_t seed) : rng(seed), commits(seed + 1000) {
        view.attach_endpoint_log(log);
        view.attach_edge_log(edge_log);
    }

    std::string some_id() { return "n" + std::to_string(rng() % 10); }
    template <class Map>
    typename Map::iterator any_of(Map& m) {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        return it;
    }
    std::vector<uint8_t> some_body() {
        if (rng() % 8 == 0 && !nodes.empty()) return fixed_body("t", any_of(nodes)->first, any_of(nodes)->first);
        return json_body(some_id(), some_id(), "t");
    }

    // One record of a write: a node (`uuid` as the engine's WrittenRecord::node_uuid) or an edge.
    struct Rec {
        bool node = false;
        bool created = true;
        uint64_t rid = 0;
        std::string uuid;
        EdgeRecord edge;
    };
    Rec new_node(std::string uuid) { return {.node = true, .rid = next_node++, .uuid = std::move(uuid)}; }
    Rec new_edge() { return {.rid = next_edge++, .edge = {some_body(), ++clock}}; }

    // Runs one write as the engine does. With `check`, a crash is taken at the point where the
    // write's entries are durable and its index steps have not run: with the records lost and
    // with the records landed.
    void write(const std::vector<Rec>& recs, bool check, const std::vector<uint64_t>& deleted_nodes = {},
               const std::vector<uint64_t>& deleted_edges = {}) {
        std::vector<PlannedWrite> plan;
        for (const Rec& r : recs) {
            if (r.node && !r.uuid.empty()) {
                plan.push_back({.op = r.created ? PlannedWrite::Op::NodeCreate : PlannedWrite::Op::NodeRelease,
                                .rid = Rid(r.rid),
                                .uuid = r.uuid});
            } else if (!r.node) {
                plan.push_back({.op = r.created ? PlannedWrite::Op::EdgeCreate : PlannedWrite::Op::EdgeRewrite,
                                .rid = Rid(r.rid),
                                .valid_at = r.edge.valid_at,
                                .payload = r.edge.body});
            }
        }
        NodeIds::IdLocks locks = view.lock_for(plan);
        NodeIds::Ahead ahead;
        ASSERT_TRUE(view.write_ahead(plan, ahead));
        const size_t durable = log->written.size();
        if (check) compare(durable, "records lost");

        // The records land, then the index steps run (nodes, new edges in one batch, rewrites).
        for (uint64_t rid : deleted_nodes) nodes.erase(rid);
        for (uint64_t rid : deleted_edges) edges.erase(rid);
        for (const Rec& r : recs) {
            if (!r.node) written_since.insert(r.rid);
            if (r.node) {
                stored.insert(r.rid);
                if (std::ranges::find(deleted_nodes, r.rid) != deleted_nodes.end()) continue;
                nodes[r.rid] = r.created ? r.uuid : std::string();
            } else {
                edges[r.rid] = r.edge;
            }
        }
        for (const Rec& r : recs) {
            if (!r.node || r.uuid.empty()) continue;
            if (r.created) {
                view.insert_node_uuid(r.uuid, Rid(r.rid));
            } else {
                view.release_node_uuid(r.uuid, Rid(r.rid));
            }
        }
        std::vector<RecordHeader> headers;
        std::vector<EdgeInput> batch;
        for (const Rec& r : recs)
            if (!r.node && r.created) headers.push_back(edge_header(r.rid, r.edge.valid_at));
        for (const RecordHeader& h : headers) batch.push_back({h, edges[h.rid.raw()].body});
        if (batch.size() == 1) view.insert_edge(batch[0].header, batch[0].payload);
        if (batch.size() > 1) view.insert_edges(batch);
        for (const Rec& r : recs)
            if (!r.node && !r.created) view.rewrite_edge(edge_header(r.rid, r.edge.valid_at), r.edge.body);
        for (uint64_t rid : deleted_edges) view.remove_edge(Rid(rid));
        locks.release();
        if (check) compare(durable, "records landed, the entries after them lost");
    }

    void step(bool check) {
        const uint32_t op = rng() % 100;
        if (op < 20) {
            write({new_node(rng() % 10 == 0 ? std::string() : some_id())}, check);
        } else if (op < 26 && !nodes.empty()) {
            auto it = any_of(nodes);
            write({{.node = true, .created = false, .rid = it->first, .uuid = it->second}}, check, {it->first});
        } else if (op < 30 && !nodes.empty()) {
            // An update leaves the node without properties.
            auto it = any_of(nodes);
            write({{.node = true, .created = false, .rid = it->first, .uuid = it->second}}, check);
        } else if (op < 64) {
            write({new_edge()}, check);
        } else if (op < 72) {
            write({new_edge(), new_edge(), new_edge()}, check);
        } else if (op < 78) {
            // A transaction: nodes and the edges that name them, one batch.
            write({new_node(some_id()), new_edge(), new_node(some_id()), new_edge()}, check);
        } else if (op < 92 && !edges.empty()) {
            auto it = any_of(edges);
            write({{.created = false, .rid = it->first, .edge = {some_body(), ++clock}}}, check);
        } else if (!edges.empty()) {
            const uint64_t rid = any_of(edges)->first;
            write({}, check, {}, {rid});
        }
        // The edge log's group commit, between writes as under the commit gate held exclusively.
        if (commits() % 40 == 0) {
            for (; edge_log_durable < edge_log->records.size(); ++edge_log_durable) {
                const EdgeLogRecord& r = edge_log->records[edge_log_durable];
                if (r.op == kEdgeLogInsert) {
                    logged[r.edge.raw()] = r;
                } else {
                    logged.erase(r.edge.raw());
                }
                if (r.op == kEdgeLogPending) {
                    logged_waiting.insert(r.edge.raw());
                } else {
                    logged_waiting.erase(r.edge.raw());
                }
            }
            written_since.clear();
        }
        if (rng() % 400 == 0) {
            auto rewritten = view.rewrite_endpoint_log([&](Rid r) { return nodes.contains(r.raw()); },
                                                       [&](std::string_view id) {
                                                           return std::ranges::any_of(
                                                               nodes, [&](const auto& n) { return n.second == id; });
                                                       },
                                                       true);
            ASSERT_TRUE(rewritten && *rewritten);
        }
    }

    // A view rebuilt after an unclean stop: the first `durable` entries of the endpoint log (a
    // pin only for the live version of its edge and between node records that were stored, as
    // the open reads them), then the live nodes and edges in an order of their own.
    std::unique_ptr<ReadView> rebuilt(size_t durable) {
        auto v = with_endpoints(durable);
        std::vector<std::pair<uint64_t, std::string>> n(nodes.begin(), nodes.end());
        std::vector<std::pair<uint64_t, EdgeRecord>> e(edges.begin(), edges.end());
        std::shuffle(n.begin(), n.end(), rng);
        std::shuffle(e.begin(), e.end(), rng);
        for (const auto& [rid, id] : n) v->restore_node_uuid(id, Rid(rid));
        for (const auto& [rid, edge] : e) v->restore_edge(edge_header(rid, edge.valid_at), edge.body);
        return v;
    }

    // A view opened with the edge log read up to its last group commit, as the open does after
    // an unclean stop: the node ids whole, the log's live edges not written since kept where it
    // placed them, then the edges written since and those that waited placed from their records.
    std::unique_ptr<ReadView> behind(size_t durable) {
        auto v = with_endpoints(durable);
        std::vector<std::pair<uint64_t, std::string>> n(nodes.begin(), nodes.end());
        std::shuffle(n.begin(), n.end(), commits);
        for (const auto& [rid, id] : n) v->restore_node_uuid(id, Rid(rid));
        std::vector<RecoveredEdge> kept;
        for (const auto& [rid, r] : logged) {
            auto e = edges.find(rid);
            if (e == edges.end() || written_since.contains(rid)) continue;
            kept.push_back({.source = r.source,
                            .target = r.target,
                            .edge = r.edge,
                            .type_id = r.type_id,
                            .valid_at = e->second.valid_at});
        }
        if (!kept.empty()) {
            EXPECT_TRUE(v->restore_edge_type("t", kept.front().type_id));
        }
        v->load_recovered_edges(std::move(kept));
        std::set<uint64_t> again = written_since;
        again.insert(logged_waiting.begin(), logged_waiting.end());
        for (uint64_t rid : again) {
            auto e = edges.find(rid);
            if (e != edges.end()) v->restore_logged_edge(edge_header(rid, e->second.valid_at), e->second.body);
        }
        return v;
    }

    // A view whose ids hold the first `durable` entries of the endpoint log, replayed as the open
    // replays it.
    std::unique_ptr<ReadView> with_endpoints(size_t durable) {
        auto v = std::make_unique<ReadView>(1000, std::nullopt);
        ReadView& ids = *v;
        for (size_t i = 0; i < durable; ++i) {
            const Written& w = log->written[i];
            if (const auto* c = std::get_if<Claim>(&w)) ids.load_claim(c->uuid, Rid(c->node));
            if (const auto* p = std::get_if<Pin>(&w)) {
                auto e = edges.find(p->edge);
                if (e != edges.end() && e->second.valid_at == p->version && stored.contains(p->source) &&
                    stored.contains(p->target))
                    ids.load_pin(Rid(p->edge), Rid(p->source), Rid(p->target), p->version);
            }
            if (const auto* u = std::get_if<Unpin>(&w)) ids.load_unpin(Rid(u->edge));
        }
        return v;
    }

    // Every edge walked between live nodes as (from, to), once per edge: what a walk can show.
    std::multiset<std::pair<uint64_t, uint64_t>> walked(const ReadView& v) const {
        std::multiset<std::pair<uint64_t, uint64_t>> out;
        for (const auto& [from, _] : nodes) {
            for (Rid to : v.neighbours(Rid(from), kTypes, kOpenInvalidAt, 100000))
                if (nodes.contains(to.raw())) out.insert({from, to.raw()});
        }
        return out;
    }

    void compare(size_t durable, std::string_view when) {
        ++checks;
        const auto again = rebuilt(durable);
        EXPECT_EQ(walked(*again), walked(view)) << when << ", after write " << writes;
        EXPECT_EQ(again->placement().waiting_edge_count(), view.placement().waiting_edge_count())
            << when << ", after write " << writes;
        for (int i = 0; i < 10; ++i) {
            const std::string id = "n" + std::to_string(i);
            const auto named = view.placement().resolve_node_uuid(id);
            // An id whose nodes are all gone may be forgotten by a rewrite of the log.
            if (named && !nodes.contains(named->raw())) continue;
            EXPECT_EQ(again->placement().resolve_node_uuid(id), named)
                << when << ", after write " << writes << " " << id;
        }
        // Every other check: each view costs as much as the rest of a check.
        if (checks % 2 == 0) return;
        const auto from_log = behind(durable);
        EXPECT_EQ(walked(*from_log), walked(view)) << when << ", edge log behind, after write " << writes;
        EXPECT_EQ(from_log->placement().waiting_edge_count(), view.placement().waiting_edge_count())
            << when << ", edge log behind, after write " << writes;
    }

    std::mt19937 rng;
    // The group commits and the order the behind view reads the nodes in: apart from rng, so that
    // the writes drawn do not depend on them.
    std::mt19937 commits;
    std::shared_ptr<RecordingEndpoints> log = std::make_shared<RecordingEndpoints>();
    std::shared_ptr<RecordingSink> edge_log = std::make_shared<RecordingSink>();
    // The edge log's records up to its last group commit, and what they place and leave waiting.
    size_t edge_log_durable = 0;
    std::map<uint64_t, EdgeLogRecord> logged;
    std::set<uint64_t> logged_waiting;
    std::set<uint64_t> written_since;  // Edge records created or rewritten after it
    ReadView view{1000, std::nullopt};
    std::map<uint64_t, std::string> nodes;  // live nodes and the id each carries
    std::set<uint64_t> stored;              // every node record that landed, deleted ones too
    std::map<uint64_t, EdgeRecord> edges;   // live edges, their bodies and versions
    uint64_t next_node = 1;
    uint64_t next_edge = 1'000'000;
    int64_t clock = 0;
    int writes = 0;
    int checks = 0;
};

TEST(EdgeEndpoints, ARebuildAtAnyCrashPointWalksEveryEdgeAsTheRunningViewDid) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        History run(seed);
        for (run.writes = 0; run.writes < 2000 && !::testing::Test::HasFailure(); ++run.writes)
            run.step(run.writes % 7 == 0);
        EXPECT_GT(run.walked(run.view).size(), 200u) << "seed " << seed;
        EXPECT_GT(run.view.placement().node_ids().pinned_count(), 0u) << "seed " << seed;
        EXPECT_GT(run.checks, 500) << "seed " << seed;
    }
}

TEST(EdgeEndpoints, OnlyIdsThatNamedSeveralNodeRecordsReachTheLog) {
    History run(0);
    ReadView& v = run.view;
    v.insert_node_uuid("y", Rid(1));
    v.insert_node_uuid("x", Rid(2));
    ASSERT_TRUE(v.insert_edge(edge_header(100), json_body("y", "x", "t")));
    v.insert_node_uuid("x", Rid(2));  // the same record again: nothing
    EXPECT_TRUE(run.log->written.empty());

    // The new version of "x": the id is claimed with its first holder; the new holder carries
    // the id, which is what names it at an open.
    v.insert_node_uuid("x", Rid(3));
    ASSERT_TRUE(v.insert_edge(edge_header(101, 7), json_body("y", "x", "t")));
    EXPECT_EQ(run.log->written, (std::vector<Written>{Claim{"x", 2}, Pin{101, 1, 3, 7}}));

    // Moving the pinned edge to ids that each named one record unpins it; an edge through "y"
    // alone still writes nothing.
    v.insert_node_uuid("z", Rid(4));
    v.rewrite_edge(edge_header(101, 8), json_body("y", "z", "t"));
    ASSERT_TRUE(v.insert_edge(edge_header(102), json_body("z", "y", "t")));
    EXPECT_EQ(run.log->written.back(), Written(Unpin{101}));
    EXPECT_EQ(run.log->written.size(), 3u);

    // A deleted node's id stays with it, claimed: the edge written next lies at it, pinned.
    v.release_node_uuid("z", Rid(4));
    ASSERT_TRUE(v.insert_edge(edge_header(103), json_body("y", "z", "t")));
    EXPECT_EQ(run.log->written.back(), Written(Pin{103, 1, 4}));
    v.release_node_uuid("y", Rid(9));  // not the node the id names: nothing
    v.release_node_uuid("x", Rid(3));  // the holder stops carrying it: logged as holder
    v.release_node_uuid("x", Rid(3));  // once
    EXPECT_EQ(run.log->written.size(), 6u);
    EXPECT_EQ(run.log->written.back(), Written(Claim{"x", 3}));
}

}  // namespace
}  // namespace orvanel::graph

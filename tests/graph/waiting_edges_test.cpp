// Edges that wait for their nodes: what one holds, and the index that finds them by node id
// checked against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "graph/edge_body.h"
#include "graph/pending_edges.h"
#include "graph/read_view.h"
#include "graph_fixture.h"

namespace orvanel::graph {
namespace {

using testing::edge_header;

using testing::json_body;

// An id of `bytes` bytes that differs from every other by its prefix.
std::string id_of(std::string_view side, uint64_t i, size_t bytes) {
    std::string id = std::string(side) + std::to_string(i) + "-";
    if (id.size() < bytes) id.resize(bytes, 'x');
    return id;
}

// The heap a read-view grows by while edges whose nodes no one has wait in it, through either way
// an edge comes to wait (written, or handed over by an open), against the budget the waiting
// edges' table sets: the bytes of the names each edge holds plus its fixed cost.
TEST(WaitingEdges, HoldAboutTheBytesOfTheIdsTheyWaitFor) {
    struct Case {
        const char* what;
        uint64_t edges;
        size_t id_bytes;
        bool restored;
    };
    // 28,700 edges name 57,400 ids, just past a doubling of a table that has room for 57,344.
    for (const Case& c : {Case{"36-byte ids", 28700, 36, false}, Case{"36-byte ids, at an open", 20000, 36, true},
                          Case{"2 KB ids", 2000, 2048, false}, Case{"1 MiB ids", 8, 1 << 20, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> bodies;
        uint64_t budget = 0;
        for (uint64_t i = 0; i < c.edges; ++i) {
            bodies.push_back(json_body(id_of("s", i, c.id_bytes), id_of("t", i, c.id_bytes)));
            budget += PendingEdges::budget(*parse_edge_body(bodies.back()));
        }
        ReadView view(1000, std::nullopt);
        const size_t before = orvanel::allocator::bytes_in_use();
        for (uint64_t i = 0; i < c.edges; ++i) {
            const RecordHeader header = edge_header(Rid::make(2, i).raw());
            if (c.restored) {
                view.restore_waiting_edge(header, bodies[i]);
            } else {
                ASSERT_FALSE(view.insert_edge(header, bodies[i]));
            }
        }
        const size_t grown = orvanel::allocator::bytes_in_use() - before;
        EXPECT_EQ(view.placement().waiting_edge_count(), c.edges);
        EXPECT_LE(grown, budget) << grown / c.edges << " bytes per edge against "
                                 << PendingEdges::budget(*parse_edge_body(bodies.front()));

        // Their records deleted: the view gives back what they held while it runs.
        for (uint64_t i = 0; i < c.edges; ++i) view.remove_edge(Rid::make(2, i));
        EXPECT_EQ(view.placement().waiting_edge_count(), 0u);
        const size_t kept = orvanel::allocator::bytes_in_use() - before;
        EXPECT_LE(kept, PendingEdges::kKeptBytes) << kept << " bytes kept after the deletes";
    }
}

// Adds, drops and retimes over thousands of edges naming ids of a small pool (so that many edges
// share an id, and an edge may name one id at both ends), checked after every step that looks
// by id against a map of what each edge waits for.
TEST(WaitingEdges, TheIdIndexAgreesWithAModelOverRandomOperations) {
    std::mt19937_64 rng(67);
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < 300; ++i) ids.push_back(id_of(i % 3 == 0 ? "node" : "n", i, 1 + rng() % 80));
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    const std::vector<std::string> kinds = {"knows", "", "a much longer edge type name than most"};

    struct Held {
        RecordHeader header;
        EdgeBody body;
    };
    PendingEdges pending;
    std::map<uint64_t, Held> model;
    for (int step = 0; step < 40000; ++step) {
        const uint64_t edge = Rid::make(2, rng() % 3000).raw();
        const unsigned op = rng() % 10;
        if (op < 5) {
            EdgeBody body;
            body.json = true;
            body.source_uuid = pick(ids);
            body.target_uuid = rng() % 8 == 0 ? body.source_uuid : pick(ids);
            body.type_name = pick(kinds);
            RecordHeader header = edge_header(edge, static_cast<int64_t>(rng() % 1000));
            header.episode_id = static_cast<uint32_t>(rng());
            header.schema_ver = static_cast<uint16_t>(rng());
            header.flags = static_cast<uint8_t>(rng() & 0x7f);
            pending.add(header, body);
            model[edge] = {header, body};
        } else if (op < 7) {
            ASSERT_EQ(pending.drop(edge), model.erase(edge) == 1);
        } else if (op < 8) {
            const int64_t valid_at = static_cast<int64_t>(rng() % 1000);
            pending.retime(edge, valid_at, valid_at + 5);
            if (auto it = model.find(edge); it != model.end()) {
                it->second.header.valid_at = valid_at;
                it->second.header.invalid_at = valid_at + 5;
            }
        } else {
            const std::string id = pick(ids);
            std::vector<uint64_t> got = pending.naming(id);
            std::sort(got.begin(), got.end());
            std::vector<uint64_t> expected;
            for (const auto& [e, held] : model) {
                if (held.body.source_uuid == id || held.body.target_uuid == id) expected.push_back(e);
            }
            ASSERT_EQ(got, expected) << "edges naming " << id << " at step " << step;
        }
    }
    ASSERT_EQ(pending.size(), model.size());
    std::vector<uint64_t> all = pending.all();
    std::sort(all.begin(), all.end());
    std::vector<uint64_t> keys;
    for (const auto& [edge, held] : model) {
        keys.push_back(edge);
        const auto found = pending.find(edge);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->header, held.header);
        EXPECT_EQ(std::tie(found->source_uuid, found->target_uuid, found->type_name),
                  std::tie(held.body.source_uuid, held.body.target_uuid, held.body.type_name));
    }
    EXPECT_EQ(all, keys);
    EXPECT_FALSE(pending.find(Rid::make(2, 5000).raw()));
}

}  // namespace
}  // namespace orvanel::graph

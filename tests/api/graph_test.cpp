// Traverse and AnnSearch: the request conversions (refusal texts and their order) and the
// walk explanation of the reply.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/graph.h"
#include "convert_cases.h"

namespace orvanel::api {
namespace {

// Checks how traversal and vector search requests become queries, and how the report of a walk
// becomes the explanation in a reply. The traversal conversion returns a plain query and has no
// refusal, while the vector one returns either a query or a text naming the bad component. Both
// map a missing or zero time to the latest state and unknown directions to outgoing. On the reply
// side, traverse_takes_one_hop chooses between the short path and the walk, and
// traverse_walk_reply turns visits and report into records and one explained step.
TEST(Convert, TraversalRequest) {
    // The edge type "x" is set in every request, so a case without discriminants shows that it
    // survives and a case with them shows that it is replaced.
    auto req = [](std::vector<uint32_t> discriminants, int32_t direction, int64_t as_of) {
        return make<TraversalRequest>([&](auto& r) {
            r.start_rid = 77;
            r.edge_types = {"x"};
            r.edge_kind_discriminants = discriminants;
            r.direction = direction;
            r.as_of_micros = as_of;
            r.limit = 1;
            r.min_hops = 2;
            r.max_hops = 3;
            r.chunk_size = 4;
            r.explain = true;
        });
    };
    auto query = [](std::vector<std::string> types, std::vector<uint32_t> discriminants, Direction d, int64_t as_of) {
        return make<TraversalQuery>([&](auto& q) {
            q.edge_types = types;
            q.edge_kind_discriminants = discriminants;
            q.start_rid = Rid(77);
            q.as_of = as_of;
            q.limit = 1;
            q.min_hops = 2;
            q.max_hops = 3;
            q.chunk_size = 4;
            q.explain = true;
            q.direction = d;
        });
    };
    // Discriminants go into the query twice, as numbers and as decimal text in place of the edge
    // types: {3, 12} gives "3" and "12". The largest value guards against a signed conversion,
    // which would print 4294967295 as -1. Directions 1 and 2 mean incoming and both; 0, 7 and -1
    // all walk outgoing.
    std::vector<Case<TraversalRequest, TraversalQuery>> cases = {
        {"discriminants replace edge types", req({3, 12}, 0, 5), query({"3", "12"}, {3, 12}, Direction::Outgoing, 5)},
        {"largest discriminant", req({4294967295u}, 0, 5),
         query({"4294967295"}, {4294967295u}, Direction::Outgoing, 5)},
        {"no discriminants", req({}, 0, 5), query({"x"}, {}, Direction::Outgoing, 5)},
        {"as_of 0 is the latest state", req({}, 1, 0), query({"x"}, {}, Direction::Incoming, kLatestAsOf)},
        {"negative as_of kept", req({}, 2, -1), query({"x"}, {}, Direction::Both, -1)},
        {"direction 7 walks outgoing", req({}, 7, 5), query({"x"}, {}, Direction::Outgoing, 5)},
        {"negative direction walks outgoing", req({}, -1, 5), query({"x"}, {}, Direction::Outgoing, 5)},
    };
    // The lambda wraps the plain query in Converted, the result type that run compares for
    // conversions that can refuse.
    run(cases, [](const TraversalRequest& r) -> Converted<TraversalQuery> { return convert_traversal_request(r); });

    // Snapshot 0 is a real value here, unlike time 0: it must arrive as a present 0 and not be
    // confused with an absent snapshot.
    auto with_snapshot = req({}, 0, 0);
    with_snapshot.snapshot = Snapshot{0};
    EXPECT_EQ(convert_traversal_request(with_snapshot).snapshot, 0u);
    EXPECT_FALSE(convert_traversal_request(req({}, 0, 0)).snapshot.has_value());
}

TEST(Convert, AnnRequest) {
    auto req = make<AnnRequest>([](auto& r) {
        r.query = {1.5f, -2.0f};
        r.k = 8;
    });
    AnnQuery plain = convert_ann_request(req).value();
    EXPECT_EQ(plain.query, req.query);
    EXPECT_EQ(plain.k, 8u);
    EXPECT_EQ(plain.as_of, kLatestAsOf);
    EXPECT_FALSE(plain.metadata || plain.expansion);

    // The schema version is narrowed to 16 bits, so 65537 becomes 65537 - 65536 = 1. The expansion
    // has its own time: left unset it means the latest state, even though the query around it asks
    // for -4.
    req.as_of_micros = -4;
    req.metadata = MetadataFilter{{{"k1", "v1"}, {"k2", ""}}, 65537u};
    req.expand = make<GraphExpansion>([](auto& e) {
        e.direction = 2;
        e.edge_types = {"e"};
        e.per_hit_limit = 3;
    });
    AnnQuery full = convert_ann_request(req).value();
    EXPECT_EQ(full.as_of, -4);
    EXPECT_EQ(full.metadata, (AnnMetadataFilter{{{"k1", "v1"}, {"k2", ""}}, uint16_t{1}}));
    EXPECT_EQ(full.expansion, (AnnExpansion{{"e"}, kLatestAsOf, 3, Direction::Both}));

    // A metadata filter without a schema version must stay without one; a 0 in its place would be
    // a different condition.
    req.metadata->schema_ver.reset();
    req.expand->as_of_micros = 9;
    req.expand->direction = 3;
    AnnQuery other = convert_ann_request(req).value();
    EXPECT_FALSE(other.metadata->schema_ver.has_value());
    EXPECT_EQ(other.expansion->as_of, 9);
    EXPECT_EQ(other.expansion->direction, Direction::Outgoing);
}

// A NaN or infinite component would score NaN against every stored vector: the first one is
// named; the largest finite values and an empty query pass.
TEST(Convert, AnnQueryWithANonFiniteComponentIsRefused) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A row without a refusal must convert. Components are counted from 0, so {1, 2, inf} names
    // component 2, and the smallest denormal passes because it is still finite.
    struct Row {
        const char* name;
        std::vector<float> query;
        std::optional<std::string> refusal;
    } rows[] = {
        {"empty", {}, std::nullopt},
        {"finite extremes",
         {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
          std::numeric_limits<float>::denorm_min()},
         std::nullopt},
        {"nan first", {nan, 1}, "vector component 0 is not finite"},
        {"infinity", {1, 2, inf}, "vector component 2 is not finite"},
        {"negative infinity before nan", {1, -inf, nan}, "vector component 1 is not finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto req = make<AnnRequest>([&](auto& r) { r.query = row.query; });
        auto converted = convert_ann_request(req);
        if (row.refusal) {
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error(), *row.refusal);
        } else {
            EXPECT_TRUE(converted.has_value());
        }
    }
}

// A true flag or a first argument of 2 rules out the one-hop path; 0 with false takes it.
TEST(ReplyFill, TraverseWalkExplanation) {
    EXPECT_TRUE(traverse_takes_one_hop(0, false));
    EXPECT_FALSE(traverse_takes_one_hop(0, true));
    EXPECT_FALSE(traverse_takes_one_hop(2, false));

    StoredRecord rec;
    rec.header.rid = Rid(3);
    // The two edge counts must not be swapped: 9 belongs to the single step and 11 to the
    // explanation as a whole. The returned count is not in the report; it is 2 because two visits
    // are passed.
    WalkReport report{0, Direction::Both, {"knows"}, 9, 11, 4, 77};
    TraverseResponse r = traverse_walk_reply(3, {{rec, 0, std::nullopt}, {rec, 1, Rid(8)}}, report);
    ASSERT_TRUE(r.explain);
    EXPECT_EQ(r.explain->start_rid, 3u);
    EXPECT_EQ(r.explain->edges_scanned, 11u);
    ASSERT_EQ(r.explain->steps.size(), 1u);
    const TraversalStep& s = r.explain->steps[0];
    EXPECT_EQ(s.max_hops, 0u);  // as the engine reports it
    EXPECT_EQ(s.direction, 2u);
    EXPECT_EQ(s.edge_types, (std::vector<std::string>{"knows"}));
    EXPECT_EQ(s.edges_scanned, 9u);
    EXPECT_EQ(s.records_returned, 2u);
    EXPECT_EQ(s.edges_out_of_time, 4u);
    EXPECT_EQ(s.elapsed_micros, 77u);
    EXPECT_EQ(s.reserved_count, 0u);
    EXPECT_EQ(r.records[1].via_edge_rid, 8u);

    // Even with no visits the reply has its one step, and the hop limit is copied from the report.
    report.max_hops = 5;
    EXPECT_EQ(traverse_walk_reply(3, {}, report).explain->steps[0].max_hops, 5u);
}

}  // namespace
}  // namespace orvanel::api

// Traverse and AnnSearch over the recording engine: which engine operation a request chooses,
// with which arguments, under which counter label, what is observed, and how the engine's
// answer comes back.
#include <gtest/gtest.h>

#include <climits>

#include "api/graph.h"
#include "handler/read_fixture.h"

namespace orvanel::handler {
namespace {

using testing::Moved;
using testing::Refusal;
using testing::requests_series;
using testing::settle;
using testing::shape_series;
using testing::stored;

// Requests go through a real handler onto an engine that records its calls and gives back whatever
// answer a test has set. Each helper settles the handler's outcome into one comparable value,
// either the reply or a refusal. A test then compares up to three things: that value, the calls
// the engine recorded, and the metric series that moved. The table tests build a new engine and
// handler and reset the metrics for every case, so nothing from one case leaks into the next.
// Traverse has two engine paths, a one-hop lookup and a walk; AnnSearch has one, with a refusal in
// front of it.
class Traverse : public ::testing::Test, protected testing::ReadFixture {
protected:
    testing::Settled<api::TraverseResponse> traverse(api::TraversalRequest r) {
        // The request is taken by value, so a test that passes an lvalue keeps its own copy and
        // can change one field and send it again.
        return settle(handler.traverse(call, std::move(r)));
    }
};

TEST_F(Traverse, OnlyMaxHopsOrExplainChooseTheWalk) {
    // Start record and snapshot are the same in every case. Snapshot 3 is therefore present on
    // both paths, and the one-hop cases still carry the "now" label.
    auto req = [](uint32_t max_hops, bool explain, uint32_t min_hops, int32_t direction, uint32_t chunk) {
        api::TraversalRequest r;
        r.start_rid = 5;
        r.max_hops = max_hops;
        r.explain = explain;
        r.min_hops = min_hops;
        r.direction = direction;
        r.chunk_size = chunk;
        r.snapshot = api::Snapshot{3};
        return r;
    };
    struct Case {
        std::string name;
        api::TraversalRequest request;
        std::string operation;
        // The full set of series expected to move. The walk cases list only the request counter,
        // so a shape observation on a walk would break the equality.
        Moved moved;
    } cases[] = {
        {"plain",
         req(0, false, 0, 0, 0),
         "traverse",
         {{requests_series("Traverse"), 1}, {shape_series("traverse", "now", "zero"), 1}}},
        {"min_hops, direction, chunk_size and snapshot do not choose",
         req(0, false, 3, 1, 10),
         "traverse",
         {{requests_series("Traverse"), 1}, {shape_series("traverse", "now", "zero"), 1}}},
        {"explain alone walks", req(0, true, 0, 0, 0), "traverse_walk", {{requests_series("TraverseWalk"), 1}}},
        {"max_hops walks", req(2, false, 0, 0, 0), "traverse_walk", {{requests_series("TraverseWalk"), 1}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<testing::RecordingEngine>();
        // The handler keeps the engine it was built with, so replacing `engine` alone would leave
        // calls going to the previous case's recorder.
        handler = Handler({.engine = engine});
        metrics.reset();
        // No answer was set, so even the explain case expects an empty reply with no explain part.
        EXPECT_EQ(traverse(std::move(c.request)), (testing::Settled<api::TraverseResponse>{api::TraverseResponse{}}));
        EXPECT_EQ(engine->operations(), std::vector<std::string>{c.operation});
        EXPECT_EQ(metrics.moved(), c.moved);
    }
}

TEST_F(Traverse, OneHopPassesStartFilterAsOfAndLimitAndStripsWhatItDoesNotReturn) {
    api::TraversalRequest r;
    r.start_rid = Rid::make(1, 5).raw();
    r.edge_types = {"knows"};
    // The discriminants reach the engine as decimal strings, {"3", "7"}, and take the place of the
    // name "knows" in `edge_types`.
    r.edge_kind_discriminants = {3, 7};
    r.limit = 4;
    // A direction has no place in the one-hop engine call, so 5 is neither passed on nor refused.
    r.direction = 5;
    engine->ops.traverse.answer = std::vector<engine::StoredRecord>{stored(8, {1, 2}, {{"p", int64_t(1)}}), stored(9)};
    auto got = traverse(r);
    // The request sets no as-of time, and the engine gets INT64_MAX for it. The limit 4 goes
    // through unchanged.
    EXPECT_EQ(engine->ops.traverse.calls(), (std::vector<std::tuple<Rid, std::vector<std::string>, int64_t, uint32_t>>{
                                                {Rid::make(1, 5), {"3", "7"}, INT64_MAX, 4}}));
    ASSERT_TRUE(std::holds_alternative<api::TraverseResponse>(got));
    const auto& reply = std::get<api::TraverseResponse>(got);
    EXPECT_FALSE(reply.explain);
    ASSERT_EQ(reply.records.size(), 2u);
    // Header and body survive, but the property `p` that the engine returned is dropped. Depth is
    // 1 and the edge id 0, because this engine answer says nothing about the edge followed.
    EXPECT_EQ(reply.records[0], (api::TraversedRecord{api::header_msg(stored(8).header), {1, 2}, 1, 0, {}}));
    EXPECT_EQ(reply.records[1].header->rid, 9u);
    // Two records fall in the "le_10" bucket, whereas the empty answers of the test above fall in
    // "zero". The missing as-of time gives "now".
    EXPECT_EQ(metrics.moved(),
              (Moved{{requests_series("Traverse"), 1}, {shape_series("traverse", "now", "le_10"), 1}}));
}

TEST_F(Traverse, WalkPassesTheWholeQueryAndReturnsRowsAndExplainAsGiven) {
    api::TraversalRequest r;
    r.start_rid = 5;
    r.edge_types = {"t"};
    r.as_of_micros = 77;
    r.max_hops = 3;
    r.min_hops = 1;
    r.direction = 2;
    r.explain = true;
    engine::WalkReport report{0, engine::Direction::Both, {"t"}, 0, 1, 0, 0};  // an engine that followed no edge
    // The first row is the start record itself, at depth 0 with no edge leading to it; the second
    // was reached over edge 40.
    engine->ops.traverse_walk.answer = engine::WalkResult{
        {{stored(5, {}, {{"name", std::string("a")}}), 0, std::nullopt}, {stored(6, {4}), 1, Rid(40)}}, report};
    auto got = traverse(r);

    // The walk takes one query object instead of separate arguments, so its fields are checked one
    // by one.
    auto calls = engine->ops.traverse_walk.calls();
    ASSERT_EQ(calls.size(), 1u);
    const engine::TraversalQuery& q = std::get<0>(calls[0]);
    EXPECT_EQ(q.start_rid, Rid(5));
    EXPECT_EQ(q.as_of, 77);
    EXPECT_EQ(q.max_hops, 3u);
    EXPECT_EQ(q.min_hops, 1u);
    // The request's number 2 arrives as the engine's `Both`.
    EXPECT_EQ(q.direction, engine::Direction::Both);
    EXPECT_TRUE(q.explain);

    ASSERT_TRUE(std::holds_alternative<api::TraverseResponse>(got));
    const auto& reply = std::get<api::TraverseResponse>(got);
    ASSERT_EQ(reply.records.size(), 2u);
    EXPECT_EQ(reply.records[0].depth, 0u);
    // A row without an edge is reported with edge id 0, so in the reply 0 stands for "no edge".
    EXPECT_EQ(reply.records[0].via_edge_rid, 0u);
    // Unlike the one-hop path, a walk returns the properties of its records.
    EXPECT_EQ(reply.records[0].properties,
              api::properties_to_proto(std::vector<TypedProperty>{{"name", std::string("a")}}));
    EXPECT_EQ(reply.records[1].depth, 1u);
    EXPECT_EQ(reply.records[1].via_edge_rid, 40u);
    EXPECT_EQ(reply.records[1].body, Bytes{4});
    ASSERT_TRUE(reply.explain);
    // The start record comes from the request, or from the query built from it, as the engine's
    // report was not given the value 5.
    EXPECT_EQ(reply.explain->start_rid, 5u);
    EXPECT_EQ(reply.explain->edges_scanned, 1u);  // the engine's own total
    ASSERT_EQ(reply.explain->steps.size(), 1u);
    EXPECT_EQ(reply.explain->steps[0].max_hops, 0u);  // not raised to 1
    // The report holds no 2 anywhere; the figure matches the number of rows returned.
    EXPECT_EQ(reply.explain->steps[0].records_returned, 2u);

    // `max_hops` is still 3, so this second request walks as well even with explain off. A result
    // without a report leaves the reply's explain part unset.
    engine->ops.traverse_walk.answer = engine::WalkResult{};
    r.explain = false;
    auto plain = traverse(r);
    EXPECT_FALSE(std::get<api::TraverseResponse>(plain).explain);
    // Both walks are counted, and neither adds a shape series, whether or not it returned rows.
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("TraverseWalk"), 2}}));
}

TEST_F(Traverse, EngineErrorsAreCountedOnEitherPathAndNeverObserved) {
    const auto error = fail(EngineError::codec("property prefix: truncated len field"));
    // The engine's text is kept and prefixed with its error kind, "codec: ".
    const Refusal refusal{transport::Code::InvalidArgument, "codec: property prefix: truncated len field"};
    engine->ops.traverse.answer = error;
    engine->ops.traverse_walk.answer = error;
    // `one_hop` keeps the defaults and so takes the one-hop path; a single hop in `max_hops` is
    // enough to make the other a walk.
    api::TraversalRequest one_hop, walk;
    walk.max_hops = 1;
    EXPECT_EQ(traverse(one_hop), (testing::Settled<api::TraverseResponse>{refusal}));
    EXPECT_EQ(traverse(walk), (testing::Settled<api::TraverseResponse>{refusal}));
    // The counter moves although the call fails. No shape series appears for the one-hop call,
    // which would have one on success.
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("Traverse"), 1}, {requests_series("TraverseWalk"), 1}}));
}

class AnnSearch : public ::testing::Test, protected testing::ReadFixture {
protected:
    testing::Settled<api::AnnSearchResponse> search(api::AnnRequest r) {
        return settle(handler.ann_search(call, std::move(r)));
    }
};

// A filter that no engine can honour is refused before the engine is asked or the call is
// counted, so no hit that fails it comes back; a metadata message without content filters nothing.
TEST_F(AnnSearch, AFilterIsRefusedAndAnEmptyMetadataIsAPlainSearch) {
    // Vector and k are fixed, so only the metadata or the expansion can account for a different
    // result.
    auto req = [](std::optional<api::MetadataFilter> metadata, std::optional<api::GraphExpansion> expand) {
        api::AnnRequest r;
        r.query = {1, 2};
        r.k = 3;
        r.metadata = std::move(metadata);
        r.expand = std::move(expand);
        return r;
    };
    const Refusal refused{transport::Code::Unimplemented,
                          "ann_search: metadata filters and graph expansion are not supported; send the query "
                          "without them"};
    // Presence decides, not value: a `schema_ver` of 0 is a filter because the optional is set,
    // and a default expansion is refused because it is there at all. Only the metadata message may
    // be present and still count as absent, when both its map and its version are empty.
    struct Case {
        std::string name;
        api::AnnRequest request;
        bool plain;
    } cases[] = {
        {"no filter", req(std::nullopt, std::nullopt), true},
        {"empty metadata", req(api::MetadataFilter{}, std::nullopt), true},
        {"an equality", req(api::MetadataFilter{{{"k", "v"}}, std::nullopt}, std::nullopt), false},
        {"schema_ver 0 counts", req(api::MetadataFilter{{}, 0}, std::nullopt), false},
        {"default expansion", req(std::nullopt, api::GraphExpansion{}), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<testing::RecordingEngine>();
        handler = Handler({.engine = engine});
        metrics.reset();
        auto settled = search(std::move(c.request));
        if (c.plain) {
            EXPECT_EQ(engine->operations(), std::vector<std::string>{"ann_search"});
            EXPECT_EQ(metrics.moved(),
                      (Moved{{requests_series("AnnSearch"), 1}, {shape_series("ann_search", "now", "zero"), 1}}));
        } else {
            EXPECT_EQ(settled, testing::Settled<api::AnnSearchResponse>{refused});
            EXPECT_TRUE(engine->operations().empty());
            EXPECT_TRUE(metrics.moved().empty());
        }
    }
}

TEST_F(AnnSearch, PlainSearchTakesVectorKAndAsOf) {
    api::AnnRequest plain;
    plain.query = {0.5f, -1};
    // The largest k goes through without being clamped, and the as-of time 12 replaces the
    // default.
    plain.k = UINT32_MAX;
    plain.as_of_micros = 12;
    search(plain);
    EXPECT_EQ(engine->ops.ann_search.calls(),
              (std::vector<std::tuple<std::vector<float>, uint32_t, int64_t>>{{{0.5f, -1}, UINT32_MAX, 12}}));
}

TEST_F(AnnSearch, HitsComeBackAsTheEngineGaveThem) {
    // Out of order, repeated and more than k: the handler neither sorts, de-duplicates nor cuts.
    engine->ops.ann_search.answer = std::vector<engine::AnnHit>{{7, 0.9f}, {3, 0.1f}, {7, 0.9f}};
    api::AnnRequest r;
    r.query = {1};
    // With k at 1 the three hits all come back, and the shape metric counts those three, giving
    // "le_10".
    r.k = 1;
    EXPECT_EQ(search(r),
              (testing::Settled<api::AnnSearchResponse>{api::AnnSearchResponse{{{7, 0.9f}, {3, 0.1f}, {7, 0.9f}}}}));
    EXPECT_EQ(metrics.moved(),
              (Moved{{requests_series("AnnSearch"), 1}, {shape_series("ann_search", "now", "le_10"), 1}}));
}

TEST_F(AnnSearch, EngineErrorIsMappedCountedNotObserved) {
    engine->ops.ann_search.answer = fail(EngineError::codec("database `default` not open"));
    // The default request gets as far as the engine, since the refusal returned carries the
    // engine's own text.
    EXPECT_EQ(search(api::AnnRequest{}), (testing::Settled<api::AnnSearchResponse>{Refusal{
                                             transport::Code::InvalidArgument, "codec: database `default` not open"}}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("AnnSearch"), 1}}));
}

}  // namespace
}  // namespace orvanel::handler

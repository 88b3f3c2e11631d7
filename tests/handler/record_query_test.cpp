// FindByProperty and GetTimeline over the recording engine: refusals and their order, what
// reaches the engine, what is counted and observed, and how the answer leaves.
#include <gtest/gtest.h>

#include <climits>

#include "api/record_query.h"
#include "core/blake3.h"
#include "core/clock.h"
#include "handler/read_fixture.h"
#include "wire/codec.h"

namespace orvanel::handler {
namespace {

using testing::Moved;
using testing::Refusal;
using testing::requests_series;
using testing::shape_series;
using testing::stored;

// Protected inheritance lets the test bodies, which gtest derives from this class, use the engine,
// handler, call and metrics directly. A new fixture is built for each test, so scripted answers
// and recorded calls do not carry over.
class FindByProperty : public ::testing::Test, protected testing::ReadFixture {
protected:
    // Leaves the time range, the as-of time and the limit at their defaults, so a test sets just
    // the field it is about.
    static api::FindByPropertyRequest request(uint32_t kind, std::string name) {
        api::FindByPropertyRequest r;
        r.record_kind = kind;
        r.property_name = std::move(name);
        r.property_value = {'v'};
        return r;
    }
    transport::StreamOutcome find(api::FindByPropertyRequest r) { return handler.find_by_property(call, std::move(r)); }
};

// A request with two faults shows the order: kind 0 with an empty name answers about the kind, so
// the kind is checked first. 0 and 6 lie just outside the accepted kinds, while 5 passes that
// check and fails on its name. UINT32_MAX must be printed unsigned, not as -1.
TEST_F(FindByProperty, RefusalsInOrderReachNothing) {
    // Kind and name are valid here, so the range alone can cause the refusal.
    auto overlap = [](int64_t from, int64_t to) {
        auto r = request(1, "n");
        r.time_range = api::TimeRangeFilter{wire::TimeRange{from, to}};
        return r;
    };
    struct Case {
        api::FindByPropertyRequest request;
        std::string text;
    } cases[] = {
        {request(0, ""), "bad kind 0"},
        {request(6, "n"), "bad kind 6"},
        {request(UINT32_MAX, ""), "bad kind 4294967295"},
        {request(5, ""), "property_name must not be empty"},
        {overlap(5, 4), "TimeRangeFilter.overlap: from_micros (5) must be <= to_micros (4)"},
        {overlap(-1, -2), "TimeRangeFilter.overlap: from_micros (-1) must be <= to_micros (-2)"},
    };
    // Not const, because the request is moved out of the case; the text stays intact for the
    // checks after it.
    for (auto& c : cases) {
        auto outcome = find(std::move(c.request));
        ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(outcome)) << c.text;
        EXPECT_EQ(std::get<transport::RpcStatus>(outcome).code, transport::Code::InvalidArgument);
        EXPECT_EQ(std::get<transport::RpcStatus>(outcome).message, c.text);
    }
    EXPECT_TRUE(engine->operations().empty());
    // Even the request counter stays still: a call refused for its arguments is not counted.
    EXPECT_EQ(metrics.moved(), Moved{});
}

// The request is itself invalid and would answer "bad kind 0" if it were converted first, so
// PermissionDenied proves the order. The rule grants Write and Admin, which shows that the Admin
// action does not include Read.
TEST_F(FindByProperty, APrincipalWithoutReadIsRefusedBeforeTheConversion) {
    // The new handler gets the same engine, so the check below that no operation ran still watches
    // the engine this handler would call.
    handler = Handler({.engine = engine,
                       .policy = std::make_shared<layers::RbacPolicy>(
                           layers::build_rule_map({{"w", "*", {layers::Action::Write, layers::Action::Admin}}}))});
    // The principal has to be set, since a call without one passes the permission step. Its role
    // list is empty because the "admin" role would let it through as well.
    call.principal = Principal{"w", {}};
    auto outcome = find(request(0, ""));
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(outcome));
    EXPECT_EQ(std::get<transport::RpcStatus>(outcome).code, transport::Code::PermissionDenied);
    EXPECT_EQ(std::get<transport::RpcStatus>(outcome).message, "principal 'w' lacks permission for this operation");
    EXPECT_TRUE(engine->operations().empty());
    EXPECT_EQ(metrics.moved(), Moved{});
}

TEST_F(FindByProperty, ScopeLessFormsAreOneQueryAtTheLatestState) {
    auto plain = request(2, "n");
    // An explicit 0 for the as-of time or the limit must mean the same as leaving it out.
    auto with_zero = request(2, "n");
    with_zero.as_of_micros = 0;
    with_zero.limit = 0;
    auto as_of_member = request(2, "n");
    as_of_member.time_range = api::TimeRangeFilter{api::AsOfScope{}};
    auto no_member = request(2, "n");
    no_member.time_range = api::TimeRangeFilter{};
    // Only from > to is refused, so 7 to 7 is a valid overlap and must not fold into the
    // latest-state query.
    auto equal_bounds = request(2, "n");
    equal_bounds.time_range = api::TimeRangeFilter{wire::TimeRange{7, 7}};
    for (auto r : {plain, with_zero, as_of_member, no_member, equal_bounds})
        ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(find(r)));

    // Calls are recorded in the order of the loop above: index 0 is the plain form, 1 to 3 are its
    // equivalents and 4 is the equal-bounds range.
    auto calls = engine->ops.find_by_property.calls();
    ASSERT_EQ(calls.size(), 5u);
    const engine::FindByPropertyQuery& q = std::get<0>(calls[0]);
    EXPECT_EQ(q.time_scope.kind, engine::TimeScope::Kind::AsOf);
    // A missing as-of time reaches the engine as the largest timestamp, which stands for the
    // latest state.
    EXPECT_EQ(q.as_of, INT64_MAX);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.kind, RecordKind::Edge);
    // Whole queries are compared, so a difference in any compared field fails, not just in those
    // checked above.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(std::get<0>(calls[i]), q) << i;
    EXPECT_EQ(std::get<0>(calls[4]).time_scope, (engine::TimeScope{engine::TimeScope::Kind::Overlap, 7, 7}));
}

// Forty records are more than the channel holds, so the stream cannot be filled in one go. Each
// body is as long as its rid, which makes a swapped, lost or repeated record visible.
TEST_F(FindByProperty, ObservesTheWholeResultThenStreamsEveryRecordInOrder) {
    std::vector<engine::StoredRecord> found;
    for (uint64_t rid = 1; rid <= 40; ++rid)
        found.push_back(stored(rid, Bytes(rid, 0xAB), {{"n", std::string("v")}, {"i", int64_t(rid)}}));
    engine->ops.find_by_property.answer = found;

    auto outcome = find(request(2, "n"));
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    // Before the first item is read the call is counted and observed, and the producer has
    // stopped at the channel's capacity instead of holding the thread.
    EXPECT_EQ(metrics.moved(),
              (Moved{{requests_series("FindByProperty"), 1}, {shape_series("find_by_property", "now", "le_100"), 1}}));
    // This refers into the outcome, which must therefore live until the stream is drained. Each
    // recv below frees a place for records that did not fit at first.
    auto& items = std::get<transport::ReplyStream>(outcome).items;
    EXPECT_EQ(items.size(), transport::kReplyStreamCapacity);

    for (const auto& want : found) {
        auto item = items.recv();
        ASSERT_TRUE(item);
        // std::get throws if the item is a status instead of an encoded record, so an error in
        // mid-stream fails the test too.
        auto got = wire::decode<wire::GraphRecord>(std::get<std::vector<uint8_t>>(*item));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->header, api::header_msg(want.header));
        EXPECT_EQ(got->body, want.body);
        EXPECT_EQ(got->properties, api::properties_to_proto(want.properties));
    }
    // An empty recv after the last record means the stream has ended without a trailing status.
    EXPECT_FALSE(items.recv());
}

// Finding nothing is a successful stream with no items, not a NotFound status, and its size has a
// bucket of its own, "zero".
TEST_F(FindByProperty, EmptyResultIsObservedAsZeroAndEndsAtOnce) {
    auto r = request(1, "n");
    r.as_of_micros = 1;  // the epoch's first microsecond: long ago
    auto outcome = find(r);
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    EXPECT_FALSE(std::get<transport::ReplyStream>(outcome).items.recv());
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("FindByProperty"), 1},
                                      {shape_series("find_by_property", "gt_365d", "zero"), 1}}));
}

// The engine's failure is the outcome of the call itself, not an item in a stream. The request
// counter moves, but the latency series needs a result and stays still.
TEST_F(FindByProperty, EngineErrorIsAStatusBeforeAnyItemCountedNotObserved) {
    engine->ops.find_by_property.answer = fail(EngineError::codec("database `default` not open"));
    auto outcome = find(request(1, "n"));
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(outcome));
    EXPECT_EQ(std::get<transport::RpcStatus>(outcome).code, transport::Code::InvalidArgument);
    EXPECT_EQ(std::get<transport::RpcStatus>(outcome).message, "codec: database `default` not open");
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("FindByProperty"), 1}}));
}

class GetTimeline : public ::testing::Test, protected testing::ReadFixture {
protected:
    // settle turns the handler's outcome into a value that compares with ==, either the reply or a
    // Refusal with its code and message.
    testing::Settled<api::GetTimelineResponse> timeline(uint64_t rid, std::optional<int64_t> from,
                                                        std::optional<int64_t> to) {
        return testing::settle(handler.get_timeline(call, api::GetTimelineRequest{rid, from, to}));
    }
};

TEST_F(GetTimeline, WindowBoundsReachTheEngineAndTheUpperOneIsObserved) {
    // Two hours is far enough from the one-day edge that time passing during the test cannot
    // change the bucket.
    const int64_t two_hours_ago = unix_micros_now() - 2 * 3600 * 1'000'000LL;
    // The bounds treat zero differently: a missing from becomes INT64_MIN while 0 is kept, but a
    // missing to and a to of 0 both become INT64_MAX. The bucket follows the upper bound alone, so
    // -3 to two hours ago is "le_1d".
    struct Case {
        std::optional<int64_t> from, to;
        int64_t engine_from, engine_to;
        std::string as_of_bucket;
    } cases[] = {
        {std::nullopt, std::nullopt, INT64_MIN, INT64_MAX, "now"},
        {0, 0, 0, INT64_MAX, "now"},  // from 0 is a bound, to 0 is none
        {5, 4, 5, 4, "gt_365d"},      // an empty window is no error
        {-3, two_hours_ago, -3, two_hours_ago, "le_1d"},
    };
    for (const auto& c : cases) {
        // Without the reset the counts would add up over the cases, and the second would see 2
        // where 1 is expected.
        metrics.reset();
        // The engine finds no versions here, so the rid 9 in the reply can only come from the
        // request.
        EXPECT_EQ(timeline(9, c.from, c.to),
                  (testing::Settled<api::GetTimelineResponse>{api::GetTimelineResponse{9, {}}}));
        auto last = engine->ops.get_timeline.calls().back();
        EXPECT_EQ(last, std::make_tuple(Rid(9), c.engine_from, c.engine_to));
        EXPECT_EQ(metrics.moved(), (Moved{{requests_series("GetTimeline"), 1},
                                          {shape_series("get_timeline", c.as_of_bucket, "zero"), 1}}));
    }
}

// The header's numbers differ from one another, so a mix-up between entry fields shows. Both
// versions share one header, which leaves the body as the only source of a differing digest.
TEST_F(GetTimeline, EntriesCarryTheHeaderAndTheBodyDigest) {
    RecordHeader h{Rid(4), -20, 50, 7, 3, RecordKind::Episode, 0};
    engine->ops.get_timeline.answer = std::vector<engine::TimelineVersion>{{h, Bytes{}}, {h, Bytes{'a', 'b'}}};
    auto got = timeline(4, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<api::GetTimelineResponse>(got));
    const auto& reply = std::get<api::GetTimelineResponse>(got);
    EXPECT_EQ(reply.rid, 4u);
    ASSERT_EQ(reply.entries.size(), 2u);
    // An empty body still gets a full digest, that of zero bytes of input, not an empty field.
    auto empty_digest = blake3({});
    EXPECT_EQ(reply.entries[0], (api::TimelineEntry{-20, 50, 4, 7, Bytes(empty_digest.begin(), empty_digest.end())}));
    auto ab = blake3(Bytes{'a', 'b'});
    EXPECT_EQ(reply.entries[1].body_digest, Bytes(ab.begin(), ab.end()));
    // Two entries fall in "le_10", and a window with no upper bound counts as "now".
    EXPECT_EQ(metrics.moved(),
              (Moved{{requests_series("GetTimeline"), 1}, {shape_series("get_timeline", "now", "le_10"), 1}}));
}

TEST_F(GetTimeline, NotImplementedIsCountedNotObserved) {
    engine->ops.get_timeline.answer = fail(EngineError::not_implemented());
    EXPECT_EQ(timeline(1, 0, 0),
              (testing::Settled<api::GetTimelineResponse>{Refusal{transport::Code::Unimplemented, "not implemented"}}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("GetTimeline"), 1}}));
}

}  // namespace
}  // namespace orvanel::handler

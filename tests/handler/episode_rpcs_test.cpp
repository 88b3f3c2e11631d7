// The episode handlers over the recording engine: refusals in their order and whether they are
// counted, what reaches the engine, the paging cursor, the listing read in ranges, and what
// RecordEpisode times and publishes.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "api/episode.h"
#include "coord/lease_manager.h"
#include "core/allocator.h"
#include "engine/memory/mock_engine.h"
#include "episode/predicate_digest.h"
#include "feed/change_feed.h"
#include "handler/read_fixture.h"
#include "wire/codec.h"

namespace orvanel::handler {
namespace {

using testing::Moved;
using testing::Refusal;
using testing::requests_series;
using testing::shape_series;

// Reads until the stream closes and decodes each item as M. The outcome must hold a stream, or
// std::get throws, so tests that may be refused check that first. A status in the stream goes to
// `end`; with no `end` given it is dropped, so pass one wherever a failure partway matters.
template <typename M>
std::vector<M> drain(transport::StreamOutcome& outcome, std::optional<transport::RpcStatus>* end = nullptr) {
    std::vector<M> out;
    auto& items = std::get<transport::ReplyStream>(outcome).items;
    while (auto item = items.recv()) {
        if (auto* status = std::get_if<transport::RpcStatus>(&*item)) {
            if (end) *end = *status;
            continue;
        }
        // value() makes an item that does not decode fail the test here, rather than shorten the
        // list unnoticed.
        out.push_back(wire::decode<M>(std::get<std::vector<uint8_t>>(*item)).value());
    }
    return out;
}

// A stream gives a default Refusal, so a call that was wrongly accepted shows up as a failed
// comparison and not as an exception.
Refusal refusal_of(const transport::StreamOutcome& outcome) {
    const auto* status = std::get_if<transport::RpcStatus>(&outcome);
    return status ? Refusal{status->code, status->message} : Refusal{};
}

// Grants principal "p" this one action. The tests pass Write and then call reads, which gives a
// known principal without the needed permission.
std::shared_ptr<layers::RbacPolicy> policy_granting(layers::Action action) {
    return std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"p", "*", {action}}}));
}

wire::Intent intent_of(uint32_t kind, std::string actor = "") {
    wire::Intent intent;
    intent.intent = kind;
    intent.actor = std::move(actor);
    return intent;
}

// The two arguments can be empty in different ways: an absent end is nullopt, while an end of zero
// bytes is present and still gets converted. The chain test uses the second form.
api::EpisodeChainRequest chain_request(api::Bytes start, std::optional<api::Bytes> end = std::nullopt) {
    api::EpisodeChainRequest r;
    r.start_ulid = std::move(start);
    r.end_ulid = std::move(end);
    return r;
}

// The id goes into the low half, so row(9) is the episode whose id prints as "9". The other fields
// are fixed or follow from the id, which keeps rows distinguishable in comparisons.
engine::EpisodeRow row(uint64_t id, std::string actor = "a") {
    return engine::EpisodeRow{U128{id, 0}, std::move(actor), int64_t(id) * 10, 0, ConflictClass::B, 2};
}

class QueryEpisodes : public ::testing::Test, protected testing::ReadFixture {
protected:
    transport::StreamOutcome query(api::QueryEpisodesRequest r) { return handler.query_episodes(call, std::move(r)); }
    // Builds the expected cursor apart from the handler, from the last id and a digest of the five
    // predicate fields. The limit is not among them, so a client may change its page size between
    // pages.
    static api::Bytes cursor_for(const api::QueryEpisodesRequest& r, U128 last) {
        return api::episode_query_cursor(last, episode::predicate_digest({r.actor_globs, r.intents, r.touched_rids,
                                                                          r.time_range, r.conflict_classes}));
    }
};

TEST_F(QueryEpisodes, RefusalsAfterThePermissionAreCountedAndReachNothing) {
    api::QueryEpisodesRequest base;
    base.actor_globs = {"a*"};
    // Works on a copy of base, so that no case inherits the change of another.
    auto with = [&](auto change) {
        auto r = base;
        change(r);
        return r;
    };
    // A valid cursor for base. The two cases that use it spoil one thing each: its version byte,
    // or the query it is sent with.
    api::Bytes good = cursor_for(base, U128{1, 0});
    struct Case {
        api::QueryEpisodesRequest request;
        std::string text;
    } cases[] = {
        {with([](auto& r) { r.cursor = api::Bytes(32, 1); }), "cursor length mismatch: expected 33 bytes, got 32"},
        {with([&](auto& r) {
             r.cursor = good;
             // The first byte is the version. The length is still 33, so this gets past the length
             // check and fails on the version alone.
             r.cursor[0] = 2;
         }),
         "cursor version mismatch: expected 1, got 2"},
        {with([&](auto& r) {
             r.cursor = good;
             // The cursor itself is untouched; adding a rid changes the digest of the query, so
             // the position no longer belongs to it.
             r.touched_rids = {9};
         }),
         "cursor predicate digest does not match current query"},
        // The cursor is checked before the values, and the intents before the classes.
        {with([](auto& r) {
             r.cursor = api::Bytes(1, 1);
             r.intents = {intent_of(0)};
         }),
         "cursor length mismatch: expected 33 bytes, got 1"},
        {with([](auto& r) {
             r.intents = {intent_of(0)};
             r.conflict_classes = {4};
         }),
         "unknown intent discriminant 0"},
        {with([](auto& r) { r.intents = {intent_of(UINT32_MAX)}; }), "unknown intent discriminant 4294967295"},
        {with([](auto& r) {
             // The first class is accepted and the second reported by its own value, so the check
             // goes through the list and does not stop at the first entry.
             r.conflict_classes = {1, -1};
         }),
         "unknown conflict class -1"},
        {with([](auto& r) {
             // Equal ends are refused, not answered with an empty page: the upper end must be
             // strictly greater.
             r.time_range = wire::TimeRange{5, 5};
         }),
         "time_range.to_micros must be strictly greater than from_micros"},
    };
    for (auto& c : cases) {
        metrics.reset();
        EXPECT_EQ(refusal_of(query(std::move(c.request))), (Refusal{transport::Code::InvalidArgument, c.text}));
        EXPECT_EQ(metrics.moved(), (Moved{{requests_series("QueryEpisodes"), 1}})) << c.text;
    }
    EXPECT_TRUE(engine->operations().empty());

    // Keeps the same engine but allows "p" only to write, so the read below is refused for its
    // permission. The request is base itself, which has nothing else wrong with it.
    handler = Handler({.engine = engine, .policy = policy_granting(layers::Action::Write)});
    call.principal = Principal{"p", {}};
    metrics.reset();
    EXPECT_EQ(refusal_of(query(base)),
              (Refusal{transport::Code::PermissionDenied, "principal 'p' lacks permission for this operation"}));
    EXPECT_EQ(metrics.moved(), Moved{}) << "a refused permission is not counted";
}

// The first query makes a cursor and the second sends it back with the predicates rearranged. The
// digest must not depend on list order, while the engine must still get the lists as they were
// sent.
TEST_F(QueryEpisodes, TheCursorContinuesOnlyItsOwnPredicatesAndRidesOnTheLastItem) {
    api::QueryEpisodesRequest first;
    first.actor_globs = {"b", "a*"};
    // Unsorted and with a repeated rid, so that {3, 7, 7} in the second request is a true
    // rearrangement of it.
    first.touched_rids = {7, 3, 7};
    first.intents = {intent_of(4), intent_of(2)};
    first.conflict_classes = {3, 0};
    first.time_range = wire::TimeRange{-5, 900};
    first.limit = 2;
    // The second member is the position to go on from. Its presence is what makes the handler
    // write a cursor onto the last item.
    engine->ops.query_episodes.answer = engine::EpisodePage{{row(4), row(9)}, U128{9, 0}};

    auto outcome = query(first);
    auto items = drain<api::EpisodeStreamItem>(outcome);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].next_cursor.empty());
    EXPECT_EQ(items[1].next_cursor, cursor_for(first, U128{9, 0}));
    EXPECT_EQ(items[1].episode_id, "9");
    // A query that succeeds moves two series, the request counter and one of query shape. A query
    // that the engine fails moves just the first, as a later test shows.
    EXPECT_EQ(metrics.moved(),
              (Moved{{requests_series("QueryEpisodes"), 1}, {shape_series("query_episodes", "gt_365d", "le_10"), 1}}));

    // The same predicates in another order, with another limit: accepted, and the engine gets
    // the position and every list as the request holds it.
    api::QueryEpisodesRequest next;
    next.actor_globs = {"a*", "b"};
    next.touched_rids = {3, 7, 7};
    // The second intent also gains an actor that the first request did not have. The cursor is
    // still accepted, so an intent's actor plays no part in the digest.
    next.intents = {intent_of(2), intent_of(4, "x")};
    next.conflict_classes = {0, 3};
    next.time_range = wire::TimeRange{-5, 900};
    next.limit = 50;
    next.cursor = items[1].next_cursor;
    engine->ops.query_episodes.answer = engine::EpisodePage{{row(12)}, std::nullopt};
    auto more = query(next);
    auto last = drain<api::EpisodeStreamItem>(more);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].next_cursor.empty()) << "a page that ends at the last match carries no cursor";
    // Call 0 was the first page, so index 1 is the query that carried the cursor.
    const auto q = std::get<0>(engine->ops.query_episodes.calls().at(1));
    EXPECT_EQ(q.after, (episode::EpisodeUlid{9, 0}));
    EXPECT_EQ(q.predicate.actor_globs, next.actor_globs);
    EXPECT_EQ(q.predicate.touched_rids, next.touched_rids);
    // The engine gets the bare discriminants as bytes, in the request's order; the actor "x" is
    // not passed on in this list.
    EXPECT_EQ(q.predicate.intents, (std::vector<uint8_t>{2, 4}));
    EXPECT_EQ(q.predicate.conflict_classes, (std::vector<uint8_t>{0, 3}));
    EXPECT_EQ(q.predicate.time_range, (std::pair<int64_t, int64_t>{-5, 900}));
    EXPECT_EQ(q.limit, 50u);
    // A request with no cursor must reach the engine without a position, not with a position of
    // zero.
    EXPECT_FALSE(std::get<0>(engine->ops.query_episodes.calls().at(0)).after);
}

// Pages that span several chunks stream the items a whole page gave: each row converted in
// page order, the cursor on the page's last item only. Over the in-memory engine, so the rows
// are read a chunk at a time from its index.
TEST(QueryEpisodesChunked, PagesOfSeveralChunksStreamTheWholePagesItems) {
    auto engine = std::make_shared<engine::MockEngine>();
    for (int i = 0; i < 300; ++i) {
        engine::EpisodeInput in;
        // Actor lengths run from 1 to 50 and repeat, so neighbouring rows differ in size and a row
        // converted out of place would not match. All are made of "x", so the glob below selects
        // the 300 rows.
        in.actor = std::string(size_t(1) + i % 50, 'x');
        in.intent = 1 + i % 9;
        in.subject_rids = {Rid(5)};
        ASSERT_TRUE(engine->record_episode(std::move(in)).has_value());
    }
    Handler handler{{.engine = engine}};
    transport::CallContext call;
    struct Case {
        uint32_t limit;
        bool second_page;
    };
    // The limits sit just below, on and just above 64, and above 128, where an error of one in
    // splitting a page would show. A limit of 0 goes to both sides of the comparison, so this test
    // holds whatever the engine makes of it.
    for (const Case c : {Case{1, false},
                         {63, false},
                         {64, false},
                         {65, false},
                         {200, false},
                         {0, false},
                         {64, true},
                         {65, true},
                         {129, true},
                         {150, true}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (c.second_page ? " second page" : ""));
        api::QueryEpisodesRequest request;
        request.touched_rids = {5};
        request.actor_globs = {"x*"};
        request.limit = c.limit;
        // Taken before the request is moved into the handler. The cursor is no part of it, so the
        // same digest serves the cursor sent in and the cursor expected back.
        const api::Id16 digest = episode::predicate_digest(
            {request.actor_globs, request.intents, request.touched_rids, request.time_range, request.conflict_classes});
        episode::EpisodeQuery query;
        query.predicate.touched_rids = {5};
        query.predicate.actor_globs = {"x*"};
        query.limit = c.limit;
        if (c.second_page) {
            const auto first = engine->query_episodes(query).value();
            // The largest second-page limit is 150 of 300 rows, so the first page has to leave
            // something to go on to.
            ASSERT_TRUE(first.next_after);
            // The direct query and the handler's request must start from the same position, or the
            // two answers could not be compared.
            query.after = first.next_after;
            request.cursor = api::episode_query_cursor(*first.next_after, digest);
        }
        // The items as a whole page made them.
        auto page = engine->query_episodes(query).value();
        // The expected items come from one unsplit read of the same engine, so the comparison
        // covers values, order and the place of the cursor together.
        std::vector<api::EpisodeStreamItem> expected;
        for (auto& row : page.rows) expected.push_back(api::episode_to_proto(std::move(row)));
        if (page.next_after) api::attach_next_cursor(expected, api::episode_query_cursor(*page.next_after, digest));

        auto outcome = handler.query_episodes(call, std::move(request));
        std::optional<transport::RpcStatus> end;
        EXPECT_EQ(drain<api::EpisodeStreamItem>(outcome, &end), expected);
        // A page read to its end closes without a status; one here would mean that a read failed
        // after the stream had begun.
        EXPECT_FALSE(end);
    }
}

TEST_F(QueryEpisodes, EngineErrorsAreCountedButNotObserved) {
    engine->ops.query_episodes.answer = fail(EngineError::codec("database `default` not open"));
    EXPECT_EQ(refusal_of(query({})), (Refusal{transport::Code::InvalidArgument, "codec: database `default` not open"}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("QueryEpisodes"), 1}}));
    // An empty page is an answer, not an error: the outcome is a stream that closes with no items.
    engine->ops.query_episodes.answer = engine::EpisodePage{};
    auto empty = query({});
    EXPECT_TRUE(drain<api::EpisodeStreamItem>(empty).empty());
}

// Tests of the listing that the handler reads in several engine calls. The fake list can change
// its length or begin to fail between those calls.
class StreamEpisodes : public ::testing::Test, protected testing::ReadFixture {
protected:
    // The engine's list: `rows`, of which `length` positions exist at each read.
    void serve(std::vector<engine::EpisodeRow> rows, std::function<uint64_t()> length) {
        // The list length is asked for on each read and not fixed once, which lets a test grow the
        // list while a stream is open. It must never exceed rows.size(), since rows is indexed
        // without a check.
        engine->ops.stream_episodes.respond =
            [rows = std::move(rows), length = std::move(length)](
                const episode::EpisodeStreamFilter&,
                const engine::EpisodeListRange& range) -> Result<engine::EpisodeListChunk> {
            engine::EpisodeListChunk chunk;
            chunk.list_length = length();
            size_t bytes = 0;
            uint64_t i = range.from;
            // The byte limit is tested before a row is added, so the row that crosses it is still
            // included and a chunk with any room makes progress. A count of 0 gives no rows, just
            // the length.
            for (; i < chunk.list_length && i - range.from < range.count && bytes < range.bytes; ++i) {
                chunk.rows.push_back(rows[i]);
                bytes += rows[i].actor.size();
            }
            // One past the last row given, which is where the next range starts.
            chunk.end = i;
            return chunk;
        };
    }
};

TEST_F(StreamEpisodes, TheListIsReadInRangesUpToTheLengthSeenFirst) {
    std::vector<engine::EpisodeRow> rows;
    // 100 rows more than the length served at first, so the list has real rows to grow into.
    for (uint64_t i = 1; i <= 2600; ++i) rows.push_back(row(i));
    uint64_t length = 2500;
    // Captures the variable by reference, so the assignment further down changes what the engine
    // reports while the stream is open.
    serve(rows, [&] { return length; });

    auto outcome = handler.stream_episodes(call, {});
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    length = 2600;  // recorded after the call began: not part of its answer
    auto items = drain<api::EpisodeStreamItem>(outcome);
    ASSERT_EQ(items.size(), 2500u);
    // ASSERT and not EXPECT, so that a shifted list stops at its first wrong row and does not
    // report thousands.
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], api::episode_to_proto(rows[i])) << i;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // The last count is the remainder of the length seen first: 2500 - 2 * 1024 = 452. Had the
    // handler taken up the new length it would have asked for 552.
    for (const auto& [filter, range] : engine->ops.stream_episodes.calls())
        ranges.emplace_back(range.from, range.count);
    // The length first, with no row; then the rows.
    EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 1024}, {1024, 1024}, {2048, 452}}));
    // One call counts once, however many engine reads it needs.
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("StreamEpisodes"), 1}}));
}

TEST_F(StreamEpisodes, AChunkEndsAtAboutAMebibyteOfActors) {
    std::vector<engine::EpisodeRow> rows;
    // 40 rows are far below the 1024 that a range may ask for, so the byte limit alone decides
    // where these chunks end.
    for (uint64_t i = 1; i <= 40; ++i) rows.push_back(row(i, std::string(100'000, 'a')));
    serve(rows, [] { return 40; });
    auto outcome = handler.stream_episodes(call, {});
    auto items = drain<api::EpisodeStreamItem>(outcome);
    ASSERT_EQ(items.size(), 40u);
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], api::episode_to_proto(rows[i])) << i;
    // Each after the row that brings it to 1 MiB: 11 rows of 100,000 bytes.
    std::vector<uint64_t> from;
    for (const auto& [filter, range] : engine->ops.stream_episodes.calls()) {
        // The read that just asks for the length has a count of 0 and no byte limit; the reads for
        // rows are held to 1,048,576 bytes.
        EXPECT_EQ(range.bytes, range.count == 0 ? SIZE_MAX : size_t{1} << 20);
        from.push_back(range.from);
    }
    // Ten rows make 1,000,000 bytes, still under the limit, so an eleventh is taken. The 40 rows
    // thus come as 11, 11, 11 and 7; the leading 0 is the length read.
    EXPECT_EQ(from, (std::vector<uint64_t>{0, 0, 11, 22, 33}));
}

TEST_F(StreamEpisodes, FilterBoundsAndAFailureAfterTheFirstRange) {
    api::EpisodeFilter request;
    // Negative, to show that a bound before the epoch is passed on as it is and not taken for an
    // absent one.
    request.until_micros = -4;
    request.intents = {1, 2};
    request.subject_rid = 9;
    request.repo_id = "r";
    std::vector<engine::EpisodeRow> rows(3000, row(1));
    serve(rows, [] { return 3000; });
    auto first = handler.stream_episodes(call, request);
    const auto filter = std::get<0>(engine->ops.stream_episodes.calls().at(0));
    EXPECT_FALSE(filter.since_micros);
    EXPECT_EQ(filter.until_micros, -4);
    EXPECT_FALSE(filter.actor);
    EXPECT_FALSE(filter.intents) << "the request's intents select nothing";
    EXPECT_EQ(filter.subject_rid, 9u);
    EXPECT_EQ(filter.repo_id, "r");

    // The database goes away after the first range: the stream ends with the engine's status.
    engine->ops.stream_episodes.respond = nullptr;
    engine->ops.stream_episodes.answer = fail(EngineError::codec("database `default` not open"));
    std::optional<transport::RpcStatus> end;
    // 1024 items still arrive, so the first range was read before the engine began to fail. Those
    // rows are delivered, and then the status ends the stream.
    EXPECT_EQ(drain<api::EpisodeStreamItem>(first, &end).size(), 1024u);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, "codec: database `default` not open");
    // Here the engine fails from the start, so the caller gets a plain refusal and no stream is
    // opened.
    EXPECT_EQ(refusal_of(handler.stream_episodes(call, {})).message, "codec: database `default` not open");
}

TEST(EpisodeReads, ReadPermissionComesFirstAndIsNotCounted) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    Handler handler({.engine = engine, .policy = policy_granting(layers::Action::Write)});
    transport::CallContext call;
    call.principal = Principal{"p", {}};
    testing::MovedSeries metrics;
    const Refusal denied{transport::Code::PermissionDenied, "principal 'p' lacks permission for this operation"};
    EXPECT_EQ(refusal_of(handler.stream_episodes(call, {})), denied);
    // A 3-byte start would be refused for its length, so getting the permission error shows which
    // check comes first.
    EXPECT_EQ(refusal_of(handler.get_episode_chain(call, chain_request(api::Bytes(3, 0)))), denied);
    EXPECT_EQ(testing::settle(handler.get_co_change_context(call, {})),
              (testing::Settled<api::CoChangeResponse>{denied}));
    EXPECT_EQ(metrics.moved(), Moved{});
    EXPECT_TRUE(engine->operations().empty());
}

TEST(EpisodeReads, ChainConvertsThenCountsThenStreamsTheWalk) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    Handler handler({.engine = engine});
    transport::CallContext call;
    testing::MovedSeries metrics;
    // Seventeen bytes cannot be converted, and the counter below has not moved: for this method a
    // malformed id is refused before the call is counted.
    EXPECT_EQ(refusal_of(handler.get_episode_chain(call, chain_request(api::Bytes(17, 0)))),
              (Refusal{transport::Code::InvalidArgument, "ulid must be 16 bytes, got 17"}));
    EXPECT_EQ(metrics.moved(), Moved{});

    engine::ChainEpisode root{U128{5, 0}, U128{}, 3, ConflictClass::None, "r", {Rid(1)}, {}, 7, 0};
    engine->ops.get_episode_chain.answer = std::vector<engine::ChainEpisode>{root};
    // Both ids are empty here, the end being present but with no bytes. The check on the engine's
    // call shows that each becomes the zero id and not an error.
    auto outcome = handler.get_episode_chain(call, chain_request({}, api::Bytes{}));
    EXPECT_EQ(drain<api::EpisodeChainItem>(outcome), std::vector{api::episode_chain_item(root)});
    EXPECT_EQ(std::get<0>(engine->ops.get_episode_chain.calls().at(0)), (engine::EpisodeChainQuery{U128{}, U128{}, 0}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("GetEpisodeChain"), 1}}));
}

TEST(EpisodeReads, CoChangeTakesASinceOfZeroAsNoBound) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    Handler handler({.engine = engine});
    transport::CallContext call;
    engine->ops.get_co_change_context.answer = engine::CoChangeContext{{{Rid(4), 2, 99, 2.0f}}, 3};
    // The third field is the lower time bound. Its 0 must reach the engine as INT64_MIN, so a
    // caller cannot ask for exactly 0 as a bound; the second call's 11 goes through unchanged.
    auto reply = testing::settle(handler.get_co_change_context(call, {5, 0, 0, std::nullopt, -1.0f}));
    EXPECT_EQ(reply, (testing::Settled<api::CoChangeResponse>{api::CoChangeResponse{{{4, 2.0f, 2, 99}}, 3}}));
    ASSERT_TRUE(handler.get_co_change_context(call, {5, 7, 11, 12, 0.5f}).index() == 0);
    auto calls = engine->ops.get_co_change_context.calls();
    EXPECT_EQ(std::get<0>(calls.at(0)).since_micros, INT64_MIN);
    // Unlike the time bound, a top_n of 0 is handed on as it is, leaving its meaning to the
    // engine.
    EXPECT_EQ(std::get<0>(calls.at(0)).top_n, 0u);
    EXPECT_EQ(std::get<0>(calls.at(1)).since_micros, 11);
    EXPECT_EQ(std::get<0>(calls.at(1)).until_micros, 12);
    EXPECT_EQ(std::get<0>(calls.at(1)).min_score, 0.5f);
}

class RecordEpisode : public ::testing::Test, protected testing::ReadFixture {
protected:
    // A request that is valid apart from what the caller passes in. Durability 3 is the one timed
    // under the "barrier" label in kTimed, so the two must be changed together.
    static api::RecordEpisodeRequest request(uint32_t intent, api::Bytes parent = {}) {
        api::RecordEpisodeRequest r;
        r.actor = "agent";
        r.intent = intent;
        r.subject_rids = {42, 43};
        r.parent_ulid = std::move(parent);
        r.payload = {1, 2, 3};
        r.durability = 3;
        return r;
    }
    testing::Settled<api::RecordEpisodeResponse> record(api::RecordEpisodeRequest r) {
        return testing::settle(handler.record_episode(call, std::move(r)));
    }
    // The count half of the duration histogram: it goes up by one for each timed call, so it can
    // be compared exactly where a measured duration could not.
    static inline const std::string kTimed = "orvanel_record_episode_duration_seconds_count{durability=\"barrier\"}";
};

TEST_F(RecordEpisode, RefusalsBeforeTheCounterAreNeitherCountedNorTimed) {
    auto leases = std::make_shared<coord::LeaseManager>();
    // Two tokens are issued for rid 42, so 2 is the current one and a request that brings 1 is
    // stale.
    leases->next_fencing_token(42);
    leases->next_fencing_token(42);
    handler = Handler({.engine = engine, .lease_manager = leases});
    struct Case {
        api::RecordEpisodeRequest request;
        Refusal refusal;
    } cases[] = {
        {request(0), {transport::Code::InvalidArgument, "bad intent 0"}},
        {request(10, api::Bytes(15, 0)), {transport::Code::InvalidArgument, "bad intent 10"}},
        {request(1, api::Bytes(15, 0)), {transport::Code::InvalidArgument, "ulid must be 16 bytes, got 15"}},
        // The fencing check (first subject rid) runs before the conversion.
        {[] {
             // Intent 0 is bad as well, yet the expected error is the stale token, which is how
             // this case shows the order of the two checks.
             auto r = request(0);
             r.fencing_token = 1;
             return r;
         }(),
         {transport::Code::FailedPrecondition, "stale fencing token: expected 2, got 1"}},
    };
    for (auto& c : cases) {
        metrics.reset();
        EXPECT_EQ(record(std::move(c.request)), (testing::Settled<api::RecordEpisodeResponse>{c.refusal}));
        // Looks for these two series only, so another series may move during a refusal without
        // failing the test.
        auto moved = metrics.moved();
        EXPECT_FALSE(moved.contains(requests_series("RecordEpisode"))) << c.refusal;
        EXPECT_FALSE(moved.contains(kTimed)) << c.refusal;
    }
    EXPECT_TRUE(engine->operations().empty());
}

// Once the engine has been called, a failure no longer escapes the counter or the timer, in
// contrast to the refusals above.
TEST_F(RecordEpisode, EngineFailuresAreCountedAndTimed) {
    engine->ops.record_episode.answer = fail(EngineError::episode("actor exceeds 65535 bytes"));
    EXPECT_EQ(record(request(1)), (testing::Settled<api::RecordEpisodeResponse>{
                                      Refusal{transport::Code::Internal, "episode: actor exceeds 65535 bytes"}}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("RecordEpisode"), 1}, {kTimed, 1}}));
}

TEST_F(RecordEpisode, AnAttachedFeedSeesTheRecordedEpisode) {
    auto feed = std::make_shared<feed::ChangeFeed>();
    handler = Handler({.engine = engine, .change_feed = feed});
    // Made before the call, so that the event is published to a receiver that already exists.
    auto rx = feed->new_receiver();
    engine->ops.record_episode.answer = engine::RecordEpisodeOutcome{2, U128{7, 3}, 4, ConflictClass::B};
    // A lower bound for the event's time, which the handler sets itself and the test cannot know
    // exactly.
    const int64_t before = unix_micros_now();
    auto reply = record(request(5, api::Bytes(16, 1)));
    EXPECT_EQ(
        reply,
        (testing::Settled<api::RecordEpisodeResponse>{api::record_episode_reply(U128{7, 3}, ConflictClass::B, 4)}));
    EXPECT_EQ(metrics.moved(), (Moved{{requests_series("RecordEpisode"), 1}, {kTimed, 1}}));

    auto got = rx.try_recv();
    ASSERT_EQ(got.status, rt::RecvStatus::Item);
    auto event = wire::decode<api::SubscribeEvent>((*got.item)->encoded).value();
    const auto& ep = std::get<api::SubscribeEvent::kEpisodeRecorded>(event.event);
    EXPECT_EQ(event.cursor, ep.episode_id);
    // The id is compared in the form the reply uses, so a subscriber can match an event with the
    // reply its writer got.
    EXPECT_EQ(ep.episode_id, api::record_episode_reply(U128{7, 3}, ConflictClass::B, 4).episode_id);
    // The sequence and class come from the engine's outcome, the rest from the request. Class B
    // appears as 2, and the outcome's leading 2 is not the sequence, which is 4.
    EXPECT_EQ((std::tuple{ep.sequence, ep.actor, ep.intent, ep.subject_rids, ep.conflict_class, ep.payload}),
              (std::tuple{4u, std::string("agent"), 5u, std::vector<uint64_t>{42, 43}, 2, api::Bytes{1, 2, 3}}));
    EXPECT_GE(static_cast<int64_t>(ep.recorded_at_micros), before);
    const auto input = std::get<0>(engine->ops.record_episode.calls().at(0));
    // Sixteen bytes of 1 fill both 64-bit halves. As all bytes are equal, this checks that the
    // parent arrives but says nothing about byte order.
    EXPECT_EQ(input.parent, (U128{0x0101010101010101, 0x0101010101010101}));

    // A failed call publishes nothing.
    engine->ops.record_episode.answer = fail(EngineError::io_errno(EIO));
    record(request(5));
    EXPECT_EQ(rx.try_recv().status, rt::RecvStatus::Empty);
}

// A large payload is written as the request carried it: the call makes no copy of it for the
// feed, whether anyone reads the feed or not (the feed's event takes the payload once the engine
// is done with it). The fake engine keeps one copy, its record of the call.
TEST_F(RecordEpisode, ThePayloadIsNotCopiedForTheFeed) {
    // 4 MiB, large enough that one copy of the payload outweighs the other allocations of a call.
    constexpr size_t kPayload = size_t{4} << 20;
    auto feed = std::make_shared<feed::ChangeFeed>();
    handler = Handler({.engine = engine, .change_feed = feed});
    engine->ops.record_episode.answer = engine::RecordEpisodeOutcome{2, U128{7, 3}, 4, ConflictClass::B};
    // First with no receiver on the feed and then with one, because either case could bring in a
    // copy of its own.
    for (const bool read : {false, true}) {
        std::optional<feed::FeedReceiver> rx;
        if (read) rx.emplace(feed->new_receiver());
        auto r = request(5);
        r.payload.assign(kPayload, 0x5a);
        // Read after the payload is allocated, so the request's own 4 MiB is not counted as
        // growth.
        const size_t before = allocator::bytes_in_use();
        size_t grown = 0;
        // Measures while the engine is handling the call, when a copy set aside for the feed would
        // already exist. It refers to locals of this pass, so each pass installs its own before
        // calling.
        engine->ops.record_episode.respond = [&](const engine::EpisodeInput& input) {
            grown = allocator::bytes_in_use() - before;
            EXPECT_EQ(input.payload.size(), kPayload);
            return engine->ops.record_episode.answer;
        };
        ASSERT_EQ(record(std::move(r)).index(), 0u) << read;
        // The limit is 6 MiB: the fake engine's one copy of 4 MiB fits under it, and a second copy
        // would bring the growth to 8 MiB.
        EXPECT_LT(grown, kPayload + kPayload / 2) << "a feed " << (read ? "read" : "nobody reads");
        if (!read) continue;
        auto got = rx->try_recv();
        ASSERT_EQ(got.status, rt::RecvStatus::Item);
        auto event = wire::decode<api::SubscribeEvent>((*got.item)->encoded).value();
        // Moving the payload into the event must not lose it, so the subscriber still has to get
        // all 4 MiB unchanged.
        EXPECT_EQ(std::get<api::SubscribeEvent::kEpisodeRecorded>(event.event).payload, api::Bytes(kPayload, 0x5a));
    }
}

}  // namespace
}  // namespace orvanel::handler

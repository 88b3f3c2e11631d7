// The bulk and stream writers over the recording engine: what reaches the engine and when,
// what each call counts, its refusals in order, its announcements, its memory budget, and how
// a cancel ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <thread>

#include "coord/leader_fence.h"
#include "feed/change_feed.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "request_stream_fixture.h"
#include "support/eventually.h"
#include "support/handler_outcome.h"
#include "support/recording_engine.h"
#include "wire/property_blob.h"

namespace orvanel::handler {
namespace {

using testing::Cancelled;
using testing::Ending;
using testing::feed;
using testing::RecordingEngine;
using testing::Refusal;
using testing::settle;

// vestrion_grpc_requests_total for one rpc label.
uint64_t counted(std::string_view rpc) {
    // The counter is reached through a free function and not through the handler under test, so
    // most tests compare it with a value read before the call.
    return layers::vestrion_grpc_requests_total().with_labels({rpc}).value();
}

// Fields not set here stay at their defaults, and the expected engine headers below show them as
// zeros.
wire::RecordHeaderMsg header(uint32_t kind, int64_t valid_at = 100) {
    wire::RecordHeaderMsg h;
    h.kind = kind;
    h.valid_at = valid_at;
    return h;
}

api::CreateRequest create_request(wire::RecordHeaderMsg h, Bytes body = {}) {
    api::CreateRequest r;
    r.header = h;
    r.body = std::move(body);
    return r;
}

wire::Property text_property(std::string key, std::string value) {
    wire::PropertyValue v;
    // The variant's alternative is picked by position; number 1 is the one that takes text, and
    // the engine later receives it as a string value.
    v.v = wire::PropertyValue::Value(std::in_place_index<1>, std::move(value));
    return wire::Property{std::move(key), std::move(v)};
}

Bytes le_floats(std::vector<float> values) {
    Bytes out;
    // Shifting the bits out lowest byte first gives the same bytes on any host: 1.0f is 0x3F800000
    // and becomes 00 00 80 3F.
    for (float f : values)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(std::bit_cast<uint32_t>(f) >> (8 * b)));
    return out;
}

// What the attached change feed announced: its record_created events, read by a receiver
// opened before any call.
struct Announced {
    struct Announcement {
        uint64_t rid;
        uint32_t kind;
        uint64_t valid_at;
        uint32_t intent;
        friend bool operator==(const Announcement&, const Announcement&) = default;
    };
    // The feed must be declared before the receiver, because members are initialised in
    // declaration order and the receiver is opened from it.
    std::shared_ptr<feed::ChangeFeed> feed = std::make_shared<feed::ChangeFeed>();
    feed::FeedReceiver receiver = feed->new_receiver();

    // Every announcement since the last look.
    std::vector<Announcement> take() {
        std::vector<Announcement> out;
        // try_recv does not wait, so the loop stops at the first look that yields no item. Each
        // call to take returns only what was announced since the one before.
        for (auto r = receiver.try_recv(); r.status == rt::RecvStatus::Item; r = receiver.try_recv()) {
            // std::get throws if the event is of another kind, so an unexpected event fails the
            // test instead of being skipped.
            const auto& e = std::get<api::SubscribeEvent::kRecordCreated>((*r.item)->event.event);
            out.push_back({e.rid, e.kind, e.valid_at, e.type_id});
        }
        return out;
    }
};

class BulkRpcs : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    Announced announced;
    // The handler's initialiser uses the engine and the feed, so it has to stay declared after
    // both.
    Handler handler{{.engine = engine, .change_feed = announced.feed}};
    transport::CallContext call;
};

// ---- refusals shared by every call with headers ------------------------------------------

// One client-streaming RPC driven with a list of headers (each item gets a body; vector blobs
// a valid vector) and an ending; the outcome reduced to its status.
struct HeaderedRpc {
    // The name is also the metric label. A misspelt one would read a counter nobody touches, and
    // the checks for an unchanged count would pass without proving anything.
    std::string name;
    std::function<Refusal(Handler&, transport::CallContext&, std::vector<std::optional<wire::RecordHeaderMsg>>, Ending)>
        run;
};

template <typename R>
Refusal status_of(rt::Async<rpc::Outcome<R>> outcome) {
    auto settled = settle(std::move(outcome));
    // A refusal is returned as it is, while a reply is dropped and becomes Ok with an empty
    // message, so calls with different reply types can be compared alike.
    if (auto* refusal = std::get_if<Refusal>(&settled)) return *refusal;
    return Refusal{transport::Code::Ok, ""};
}

template <typename M, typename R>
HeaderedRpc headered(std::string name,
                     rt::Async<rpc::Outcome<R>> (Handler::*op)(transport::CallContext&, rpc::TypedRequestStream<M>)) {
    // The message and reply types are deduced from the method pointer, and the lambda hides them,
    // which lets one list hold RPCs with different signatures.
    return {name, [op](Handler& h, transport::CallContext& call,
                       std::vector<std::optional<wire::RecordHeaderMsg>> headers, Ending ending) {
                std::vector<M> messages;
                for (auto& hd : headers) {
                    M m{};
                    m.header = hd;
                    m.body = Bytes{1, 2};
                    // Only messages that have this field get it. One valid float keeps the vector
                    // length check from answering in place of the refusal under test.
                    if constexpr (requires { m.vector_le_f32; }) m.vector_le_f32 = le_floats({1});
                    messages.push_back(std::move(m));
                }
                // The fed stream stays a local of this lambda until status_of has run the call to
                // its end.
                auto fed = feed(std::move(messages), ending);
                return status_of((h.*op)(call, fed.take()));
            }};
}

std::vector<HeaderedRpc> headered_rpcs() {
    return {
        headered("BulkInsert", &Handler::bulk_insert),
        headered("BulkCreateNodes", &Handler::bulk_create_nodes),
        headered("BulkCreateEdges", &Handler::bulk_create_edges),
        headered("BulkCreateRecords", &Handler::bulk_create_records),
        headered("BulkCreateVectorBlobs", &Handler::bulk_create_vector_blobs),
    };
}

TEST_F(BulkRpcs, AnyRefusalWhileReadingWritesNothingAndCountsNothing) {
    // Good headers placed before the bad one show that items already read are not written when a
    // later one is refused.
    auto ok = std::optional(header(1));
    const transport::RpcStatus truncated =
        transport::RpcStatus::make(transport::Code::Internal, "Unexpected EOF decoding stream.");
    struct Case {
        std::string name;
        std::vector<std::optional<wire::RecordHeaderMsg>> headers;
        Ending ending;
        Refusal expected;
    };
    // The kinds 0 and 6 lie just outside the accepted range of 1 to 5, and 0xFFFFFFFF shows that
    // the message prints the kind as unsigned instead of as -1.
    const std::vector<Case> cases = {
        {"third without header", {ok, ok, std::nullopt, ok}, {}, {transport::Code::InvalidArgument, "header required"}},
        {"kind 0", {ok, header(0)}, {}, {transport::Code::InvalidArgument, "bad kind 0"}},
        {"kind 6", {header(6)}, {}, {transport::Code::InvalidArgument, "bad kind 6"}},
        {"kind as unsigned", {header(0xFFFFFFFF)}, {}, {transport::Code::InvalidArgument, "bad kind 4294967295"}},
        {"header checked before kind", {std::nullopt}, {}, {transport::Code::InvalidArgument, "header required"}},
        {"stream error unchanged", {ok, ok}, truncated, {transport::Code::Internal, "Unexpected EOF decoding stream."}},
        {"cancel", {ok, ok, ok}, Cancelled{}, {transport::Code::Cancelled, "Cancelled"}},
    };
    for (const auto& rpc : headered_rpcs()) {
        for (const auto& c : cases) {
            // The count is read anew for each case, so one that moved it cannot hide behind
            // another.
            uint64_t before = counted(rpc.name);
            EXPECT_EQ(rpc.run(handler, call, c.headers, c.ending), c.expected) << rpc.name << ": " << c.name;
            EXPECT_EQ(counted(rpc.name), before) << rpc.name << ": " << c.name;
        }
    }
    // The engine is shared by every RPC and case above, so a single empty list proves that none of
    // them wrote anything.
    EXPECT_TRUE(engine->operations().empty());
}

TEST_F(BulkRpcs, TheLeaderTermGateRefusesBeforeAnyMessageIsRead) {
    // A separate handler carries the fence, so the one in the fixture stays without it. The
    // fence's current term is 5.
    Handler fenced({.engine = engine, .fence = std::make_shared<coord::FenceState>(1, 5)});
    // The stream holds no message and ends in this error. A handler that read before checking the
    // term would answer "broken" instead of the fence's refusal.
    const Ending broken = transport::RpcStatus::make(transport::Code::Internal, "broken");
    const Refusal no_term{transport::Code::FailedPrecondition,
                          "orvanel.fence_rejection.no_term: no caller-term observed"};
    for (const auto& rpc : headered_rpcs()) EXPECT_EQ(rpc.run(fenced, call, {}, broken), no_term) << rpc.name;
    // Embedding items carry no header, and InsertStream returns a different kind of outcome, so
    // neither fits the shared list and each is called by itself.
    auto attach = feed(std::vector<api::BulkEmbeddingItem>{}, broken);
    EXPECT_EQ(status_of(fenced.bulk_attach_embeddings(call, attach.take())), no_term);
    auto stream = feed(std::vector<wire::GraphRecord>{}, broken);
    auto refused = fenced.insert_stream(call, stream.take());
    // The refusal comes back directly as a status, in place of a reply stream.
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(refused));
    EXPECT_EQ(std::get<transport::RpcStatus>(refused).message, no_term.message);
    // A caller at the current term passes the gate and meets the stream.
    call.metadata = {{"x-orvanel-leader-term", "5"}};
    for (const auto& rpc : headered_rpcs())
        EXPECT_EQ(rpc.run(fenced, call, {}, broken), (Refusal{transport::Code::Internal, "broken"})) << rpc.name;
    EXPECT_TRUE(engine->operations().empty());
}

TEST_F(BulkRpcs, WritePermissionIsAskedOnceBeforeAnyMessageIsRead) {
    // The reader may only read and the writer only write, so the two principals differ in just the
    // permission these calls ask for.
    auto policy = std::make_shared<layers::RbacPolicy>(
        layers::build_rule_map({{"reader", "*", {layers::Action::Read}}, {"writer", "*", {layers::Action::Write}}}));
    Handler guarded({.engine = engine, .policy = policy});
    // The stream's first item is an error: a handler that read before asking would answer it.
    const Ending broken = transport::RpcStatus::make(transport::Code::Internal, "broken");
    for (const auto& rpc : headered_rpcs()) {
        call.principal = Principal{"reader", {}};
        EXPECT_EQ(
            rpc.run(guarded, call, {}, broken),
            (Refusal{transport::Code::PermissionDenied, "principal 'reader' lacks permission for this operation"}))
            << rpc.name;
        // The same call with write permission gets as far as the stream and answers its error,
        // which shows that the refusal above came from the policy.
        call.principal = Principal{"writer", {}};
        EXPECT_EQ(rpc.run(guarded, call, {}, broken), (Refusal{transport::Code::Internal, "broken"})) << rpc.name;
    }
    call.principal = Principal{"reader", {}};
    auto attach = feed(std::vector<api::BulkEmbeddingItem>{}, broken);
    EXPECT_EQ(status_of(guarded.bulk_attach_embeddings(call, attach.take())).code, transport::Code::PermissionDenied);
    auto stream = feed(std::vector<wire::GraphRecord>{}, broken);
    auto refused = guarded.insert_stream(call, stream.take());
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(refused));
    EXPECT_EQ(std::get<transport::RpcStatus>(refused).code, transport::Code::PermissionDenied);
    EXPECT_TRUE(engine->operations().empty());
}

// ---- BulkInsert --------------------------------------------------------------------------

TEST_F(BulkRpcs, BulkInsertHandsTheWholeListToOneEngineCallAfterTheEnd) {
    // The engine answers one id per input, numbered from 10, so the size of the list it received
    // shows in the reply.
    engine->ops.bulk_insert.respond = [](const std::vector<engine::RecordInput>& in) {
        std::vector<Rid> rids;
        for (size_t i = 0; i < in.size(); ++i) rids.push_back(Rid::make(1, 10 + i));
        return Result<std::vector<Rid>>(rids);
    };
    wire::RecordHeaderMsg narrowed = header(1, -5);
    narrowed.rid = Rid::make(1, 99).raw();  // a header rid still asks for a new record
    // Both values are too wide for the record header: 65537 keeps its low 16 bits and becomes 1,
    // and 256 keeps its low 8 bits and becomes 0.
    narrowed.schema_ver = 65537;
    narrowed.flags = 256;
    api::CreateRequest first = create_request(narrowed, {7});
    first.properties = {wire::Property{"", std::nullopt}};  // unread: not even refused
    // The expected engine input below has no place for this token, so the call goes through
    // whatever its value.
    first.fencing_token = 12345;
    api::CreateRequest second = create_request(header(4), {8, 9});

    uint64_t before = counted("BulkInsert");
    auto fed = feed(std::vector{first, second});
    EXPECT_EQ(settle(handler.bulk_insert(call, fed.take())),
              (testing::Settled<api::BulkInsertResponse>(api::BulkInsertResponse{2, 2})));
    // The negative time and the header's id reach the engine as sent, and the narrowed version and
    // flags appear as 1 and 0.
    RecordHeader expected_first{Rid::make(1, 99), -5, 0, 0, 1, RecordKind::Node, 0};
    RecordHeader expected_second{Rid{0}, 100, 0, 0, 0, RecordKind::Episode, 0};
    using Call = std::tuple<std::vector<engine::RecordInput>>;
    // A single recorded call holding both inputs in stream order shows that the list was not split
    // up.
    EXPECT_EQ(engine->ops.bulk_insert.calls(),
              (std::vector<Call>{{{{expected_first, Bytes{7}}, {expected_second, Bytes{8, 9}}}}}));
    EXPECT_EQ(counted("BulkInsert"), before + 1);

    // An empty stream still calls the engine; a failing engine is counted and mapped.
    engine->ops.bulk_insert.respond = nullptr;
    // The responder was cleared first so that this fixed answer is the one used. A wal error maps
    // to Internal, with its kind put before the message.
    engine->ops.bulk_insert.answer = fail(EngineError::wal("disk gone"));
    auto failing = feed(std::vector<api::CreateRequest>{});
    EXPECT_EQ(status_of(handler.bulk_insert(call, failing.take())),
              (Refusal{transport::Code::Internal, "wal: disk gone"}));
    EXPECT_EQ(std::get<0>(engine->ops.bulk_insert.calls().back()), std::vector<engine::RecordInput>{});
    // A call that reached the engine is counted even when the engine fails, unlike a refusal while
    // the stream is still being read.
    EXPECT_EQ(counted("BulkInsert"), before + 2);
}

// ---- the item loop: BulkCreateNodes, BulkCreateEdges, BulkCreateRecords ---------------------

TEST_F(BulkRpcs, ItemLoopCreatesInStreamOrderReportsFailuresByPositionAndAnnouncesTheRest) {
    // Items 0..4 of kinds 2,1,3,4,5 (any kind passes any of the three); item 1 fails.
    const std::vector<uint32_t> kinds = {2, 1, 3, 4, 5};
    // The start time identifies the item: 11 belongs to position 1 and fails. Every other id is
    // built from the item's kind and time, so an id out of place in the reply can be traced to its
    // item.
    auto rid_of = [](const RecordHeader& h) -> Result<Rid> {
        if (h.valid_at == 11) return fail(EngineError::codec("refused"));
        return Rid::make(static_cast<uint16_t>(h.kind), static_cast<uint64_t>(h.valid_at));
    };
    // Nodes and edges are created through one engine method and records with properties through
    // another. Both answer alike, so one expected reply serves all three RPCs.
    engine->ops.create_record.respond = [&](const RecordHeader& h, const Bytes&) { return rid_of(h); };
    engine->ops.create_record_with_properties.respond = [&](const engine::CreateRecordInput& in) {
        return rid_of(in.header);
    };
    // Four items succeed and their ids close up without a gap, while the failure carries its
    // position in the stream, 1, and the engine's message.
    const api::BulkCreateResponse expected{
        4,
        {Rid::make(2, 10).raw(), Rid::make(3, 12).raw(), Rid::make(4, 13).raw(), Rid::make(5, 14).raw()},
        {{1, "codec: refused"}},
        0};
    // Only created records are announced, in creation order; the failed item at time 11 leaves no
    // event.
    const std::vector<Announced::Announcement> announcements = {
        {Rid::make(2, 10).raw(), 2, 10, 0},
        {Rid::make(3, 12).raw(), 3, 12, 0},
        {Rid::make(4, 13).raw(), 4, 13, 0},
        {Rid::make(5, 14).raw(), 5, 14, 0},
    };
    auto reply_of = [](auto outcome) {
        auto settled = settle(std::move(outcome));
        // std::get throws if the call was refused, so a failure of single items must still arrive
        // as a normal reply.
        auto reply = std::get<api::BulkCreateResponse>(settled);
        reply.elapsed_micros = 0;  // the loop's own duration
        return reply;
    };

    {
        uint64_t before = counted("BulkCreateEdges");
        std::vector<api::EdgeCreateRequest> edges;
        for (size_t i = 0; i < kinds.size(); ++i)  // stream_index repeats and runs backwards: unread
            edges.push_back({header(kinds[i], static_cast<int64_t>(10 + i)), Bytes{uint8_t(i)}, 7 - (i % 2)});
        auto fed = feed(std::move(edges));
        EXPECT_EQ(reply_of(handler.bulk_create_edges(call, fed.take())), expected);
        EXPECT_EQ(announced.take(), announcements);
        EXPECT_EQ(counted("BulkCreateEdges"), before + 1);
        // The loop goes on after the failure, so the engine sees all five items.
        ASSERT_EQ(engine->ops.create_record.call_count(), 5u);
        // The kind comes from the header, not from the RPC: the item of kind 1 sent to
        // BulkCreateEdges reaches the engine as a Node, and this first one, of kind 2, as an Edge.
        EXPECT_EQ(std::get<0>(engine->ops.create_record.calls()[0]).kind, RecordKind::Edge);
        EXPECT_EQ(std::get<1>(engine->ops.create_record.calls()[4]), Bytes{4});
    }
    {
        std::vector<api::NodeCreateRequest> nodes;
        for (size_t i = 0; i < kinds.size(); ++i) nodes.push_back({header(kinds[i], int64_t(10 + i)), {}});
        auto fed = feed(std::move(nodes));
        EXPECT_EQ(reply_of(handler.bulk_create_nodes(call, fed.take())), expected);
        // The events of the edge call were already taken, so these four belong to the node call
        // alone.
        EXPECT_EQ(announced.take(), announcements);
    }
    {
        std::vector<api::RecordCreateRequest> records;
        for (size_t i = 0; i < kinds.size(); ++i)
            records.push_back(
                {header(kinds[i], int64_t(10 + i)), {}, {text_property("k", std::to_string(i))}, 100 + i});
        auto fed = feed(std::move(records));
        EXPECT_EQ(reply_of(handler.bulk_create_records(call, fed.take())), expected);
        EXPECT_EQ(announced.take(), announcements);
        auto calls = engine->ops.create_record_with_properties.calls();
        // This method keeps its own list of calls, so the node and edge creates above are not part
        // of the five.
        ASSERT_EQ(calls.size(), 5u);
        // The fourth record carried the text "3", which shows that each record keeps its own
        // properties on the way to the engine.
        EXPECT_EQ(std::get<0>(calls[3]).properties, (std::vector<TypedProperty>{{"k", TypedValue(std::string("3"))}}));
    }
}

TEST_F(BulkRpcs, BulkCreateRecordsRefusesTheFirstPropertyThatDoesNotConvert) {
    // In the second record "b" converts, "c" has no value and the last property has neither key
    // nor value. The answer is about "c", the first that fails, and the good first record is not
    // written either.
    std::vector<api::RecordCreateRequest> records = {
        {header(1), {}, {text_property("a", "x")}, 0},
        {header(1),
         {},
         {text_property("b", "y"), wire::Property{"c", std::nullopt}, wire::Property{"", std::nullopt}},
         0},
    };
    auto fed = feed(std::move(records));
    EXPECT_EQ(status_of(handler.bulk_create_records(call, fed.take())),
              (Refusal{transport::Code::InvalidArgument, "Property.value field is required"}));
    EXPECT_TRUE(engine->operations().empty());
}

TEST_F(BulkRpcs, ACancelAfterTheLastMessageStopsTheLoopBeforeItsNextItem) {
    std::vector<api::NodeCreateRequest> nodes(5, api::NodeCreateRequest{header(1), {}});
    auto fed = feed(std::move(nodes));
    int made = 0;
    engine->ops.create_record.respond = [&](const RecordHeader&, const Bytes&) -> Result<Rid> {
        // The cancel arrives while the second create is running. That create completes, and the
        // loop notices the cancel before it starts the third.
        if (++made == 2) fed.cancel_now();
        return Rid::make(1, made);
    };
    EXPECT_EQ(status_of(handler.bulk_create_nodes(call, fed.take())),
              (Refusal{transport::Code::Cancelled, "Cancelled"}));
    EXPECT_EQ(engine->ops.create_record.call_count(), 2u);
    // What was created stays and is announced.
    EXPECT_EQ(announced.take(), (std::vector<Announced::Announcement>{{Rid::make(1, 1).raw(), 1, 100, 0},
                                                                      {Rid::make(1, 2).raw(), 1, 100, 0}}));
}

TEST_F(BulkRpcs, ACancelBetweenTheEndAndTheEngineWritesNothing) {
    auto inserted = feed(std::vector{create_request(header(1))});
    // The message is already in the stream when the cancel comes, so the call has its data but
    // must not hand it to the engine.
    inserted.cancel_now();
    EXPECT_EQ(status_of(handler.bulk_insert(call, inserted.take())).code, transport::Code::Cancelled);
    auto blobs = feed(std::vector{api::VectorBlobCreateRequest{header(5), {}, le_floats({1})}});
    blobs.cancel_now();
    EXPECT_EQ(status_of(handler.bulk_create_vector_blobs(call, blobs.take())).code, transport::Code::Cancelled);
    // Both calls write in one engine call, so a cancel before it leaves nothing behind, unlike the
    // loop that creates item by item.
    EXPECT_TRUE(engine->operations().empty());
}

// ---- vector blobs and embeddings ------------------------------------------------------------

TEST_F(BulkRpcs, VectorBlobsAreDecodedLittleEndianAndJudgedByTheEngine) {
    // The engine reports one created blob, one failure at position 0 and its own duration of 1234.
    engine->ops.bulk_create_vector_blobs.answer =
        engine::BulkCreateOutcome{{Rid::make(5, 1)}, {{0, "vector payload must be non-empty"}}, 1234};
    std::vector<api::VectorBlobCreateRequest> blobs = {
        {header(5), {1}, {}},                               // empty: passes here, the engine refuses it
        {header(1), {2}, le_floats({1.5f, -2.0f, 0.25f})},  // a Node passes here too
    };
    uint64_t before = counted("BulkCreateVectorBlobs");
    auto fed = feed(std::move(blobs));
    // The reply takes over the engine's failure list and duration as they are; here the time is
    // not measured by the handler, so it can be compared exactly.
    EXPECT_EQ(settle(handler.bulk_create_vector_blobs(call, fed.take())),
              (testing::Settled<api::BulkCreateResponse>(api::BulkCreateResponse{
                  1, {Rid::make(5, 1).raw()}, {{0, "vector payload must be non-empty"}}, 1234})));
    using Items = std::vector<engine::VectorBlobInput>;
    // The floats arrive with their exact values, and the empty payload arrives as an empty vector
    // instead of being refused or dropped.
    EXPECT_EQ(engine->ops.bulk_create_vector_blobs.calls(),
              (std::vector<std::tuple<Items>>{
                  {Items{{RecordHeader{Rid{0}, 100, 0, 0, 0, RecordKind::VectorBlob, 0}, {1}, {}},
                         {RecordHeader{Rid{0}, 100, 0, 0, 0, RecordKind::Node, 0}, {2}, {1.5f, -2.0f, 0.25f}}}}}));
    EXPECT_EQ(counted("BulkCreateVectorBlobs"), before + 1);
    EXPECT_TRUE(announced.take().empty());  // never announced

    // Six bytes make one float with two bytes left over. The whole call is refused although its
    // first blob is valid.
    auto odd =
        feed(std::vector<api::VectorBlobCreateRequest>{{header(5), {}, le_floats({1})}, {header(5), {}, Bytes(6)}});
    EXPECT_EQ(status_of(handler.bulk_create_vector_blobs(call, odd.take())),
              (Refusal{transport::Code::InvalidArgument, "vector_le_f32 length must be a multiple of 4"}));
    // The refusal came before the engine was called, so the count has not moved since the
    // successful call.
    EXPECT_EQ(counted("BulkCreateVectorBlobs"), before + 1);
}

TEST_F(BulkRpcs, EmbeddingsPassAsSentAndTheSkippedRidsComeBackInOrder) {
    // The skipped ids are 8 and then 3, which is not numeric order, so a reply that sorted them
    // would fail.
    engine->ops.bulk_attach_embeddings.answer = engine::AttachOutcome{{Rid{8}, Rid{3}}, 1};
    std::vector<api::BulkEmbeddingItem> items = {{5, {1, 2}}, {8, {}}, {3, {4}}};
    uint64_t before = counted("BulkAttachEmbeddings");
    auto fed = feed(items);
    EXPECT_EQ(settle(handler.bulk_attach_embeddings(call, fed.take())),
              (testing::Settled<api::BatchResponse>(api::BatchResponse{1, {8, 3}})));
    using Items = std::vector<engine::EmbeddingInput>;
    // The item with an empty embedding is passed on as well: which ids to skip is the engine's
    // decision, not the handler's.
    EXPECT_EQ(engine->ops.bulk_attach_embeddings.calls(),
              (std::vector<std::tuple<Items>>{{Items{{Rid{5}, {1, 2}}, {Rid{8}, {}}, {Rid{3}, {4}}}}}));
    EXPECT_EQ(counted("BulkAttachEmbeddings"), before + 1);

    // A codec error maps to InvalidArgument where the wal error above mapped to Internal, and it
    // does so even for an empty stream, because the engine is still called.
    engine->ops.bulk_attach_embeddings.answer = fail(EngineError::codec("database `default` not open"));
    auto closed = feed(std::vector<api::BulkEmbeddingItem>{});
    EXPECT_EQ(status_of(handler.bulk_attach_embeddings(call, closed.take())),
              (Refusal{transport::Code::InvalidArgument, "codec: database `default` not open"}));
    EXPECT_TRUE(announced.take().empty());
}

// ---- the memory budget ----------------------------------------------------------------------

TEST_F(BulkRpcs, BufferedMessagesPastTheCallOrProcessLimitAreRefusedAndReleased) {
    // One call may hold 1000 bytes and all calls together 1500.
    auto pool = std::make_shared<BulkBufferPool>(1000, 1500);
    handler = Handler({.engine = engine, .change_feed = announced.feed, .bulk_buffers = pool});
    // Each node message of a 100-byte body weighs 104 encoded bytes plus 64: five fit in 1000.
    auto nodes = [](size_t n) { return std::vector<api::NodeCreateRequest>(n, {header(1), Bytes(100)}); };
    auto five = feed(nodes(5));
    EXPECT_EQ(status_of(handler.bulk_create_nodes(call, five.take())).code, transport::Code::Ok);
    // Each message counts as 104 + 64 = 168 bytes. Five make 840, but the sixth brings the total
    // to 1008, past the limit of the call.
    auto six = feed(nodes(6));
    EXPECT_EQ(status_of(handler.bulk_create_nodes(call, six.take())),
              (Refusal{transport::Code::ResourceExhausted,
                       "BulkCreateNodes: request stream exceeds 1000 bytes; send smaller calls"}));
    // Nothing stays charged after either the completed or the refused call; a leftover would
    // shrink the room for later ones.
    EXPECT_EQ(pool->in_use(), 0u);

    auto held = pool->open("Other");
    // A second holder takes 836 + 64 = 900 bytes and keeps them. add returns a refusal if there is
    // one, so false means the bytes were granted.
    ASSERT_FALSE(held.add(836, 836));
    // Only 600 of the 1500 bytes are left. Thirty floats take 120 bytes and the overhead 64, so
    // four items need at least 736 and the shared limit is what refuses them.
    auto crowded = feed(std::vector<api::BulkEmbeddingItem>(4, {1, std::vector<float>(30)}));
    EXPECT_EQ(status_of(handler.bulk_attach_embeddings(call, crowded.take())),
              (Refusal{transport::Code::ResourceExhausted,
                       "BulkAttachEmbeddings: server bulk buffer full (1500 bytes); retry later"}));
    // Just the other holder's 900 bytes remain: the refused call gave back what it had taken
    // before it ran out of room.
    EXPECT_EQ(pool->in_use(), 900u);
    // These five creates come from the first call. The call of six wrote none, although five of
    // its messages fitted.
    EXPECT_EQ(engine->ops.create_record.call_count(), 5u);
    EXPECT_EQ(engine->ops.bulk_attach_embeddings.call_count(), 0u);
}

// A batch written in one go holds, while it is written, each message and a copy of the bytes of
// those whose body the store takes anew (one that reads as a property blob's head, stored behind
// an empty one); a body handed on as it came holds its message alone, as it does in calls that
// write item by item.
TEST_F(BulkRpcs, ABatchWriteHoldsACopyOnlyOfTheItemsItCopies) {
    // Both limits are far above what these cases need, so the figures compared are plain usage and
    // no call is refused.
    auto pool = std::make_shared<BulkBufferPool>(100000, 100000);
    handler = Handler({.engine = engine, .change_feed = announced.feed, .bulk_buffers = pool});
    size_t held_while_writing = 0;
    engine->ops.bulk_insert.respond = [&](const std::vector<engine::RecordInput>& in) {
        // The use is read inside the engine call, while the messages and the copies are both held;
        // after the call returns the charge is gone.
        held_while_writing = pool->in_use();
        return Result<std::vector<Rid>>(std::vector<Rid>(in.size(), Rid::make(1, 1)));
    };
    engine->ops.bulk_create_vector_blobs.respond = [&](const std::vector<engine::VectorBlobInput>&) {
        held_while_writing = pool->in_use();
        return Result<engine::BulkCreateOutcome>(engine::BulkCreateOutcome{});
    };
    const Bytes plain(100, 'x');
    Bytes blob_head = plain;
    // Writing the magic over the first bytes makes this body read as a property blob's head. Its
    // length stays at 100, so the two bodies differ only in how they are stored.
    std::copy(std::begin(wire::kPropertyMagic), std::end(wire::kPropertyMagic), blob_head.begin());
    // What the charge holds for a message: what it holds decoded, and for a copy its encoded size,
    // each with the per-message overhead.
    auto held_for = [](const auto& message, bool copied) {
        const Bytes bytes = wire::encode(message);
        auto decoded = rpc::decode_as<std::decay_t<decltype(message)>>(bytes);
        // The decoded size comes from decoding the message the way a request would be, so the
        // expectation follows the real structures instead of fixed numbers. A failed decode makes
        // std::get throw.
        const size_t held = std::get<std::unique_ptr<transport::DecodedMessage>>(decoded)->memory_size;
        // A message that is not copied costs its decoded size plus one overhead; a copied one adds
        // its encoded size and a second overhead.
        return held + kBulkMessageOverhead + (copied ? bytes.size() + kBulkMessageOverhead : 0);
    };
    struct Item {
        Bytes body;
        bool copied;
    };
    struct Case {
        std::string what;
        std::vector<Item> items;
    };
    // The mixed case is the telling one: only its middle item may add a copy, so charging the
    // whole batch for one such body would fail.
    const std::vector<Case> cases = {
        {"bodies stored as they came", {{plain, false}, {plain, false}, {plain, false}}},
        {"one body that reads as a property blob", {{plain, false}, {blob_head, true}, {plain, false}}},
        {"every body reads as a property blob", {{blob_head, true}, {blob_head, true}}},
    };
    for (const Case& c : cases) {
        std::vector<api::CreateRequest> inserts;
        std::vector<api::VectorBlobCreateRequest> blobs;
        size_t inserts_held = 0;
        size_t blobs_held = 0;
        for (const Item& item : c.items) {
            inserts.push_back(create_request(header(1), item.body));
            // The expected size is worked out from the message in the list, which must happen
            // before the list is moved into the stream.
            inserts_held += held_for(inserts.back(), item.copied);
            blobs.push_back({header(5), item.body, le_floats({1, 2})});
            blobs_held += held_for(blobs.back(), item.copied);
        }
        auto fed_inserts = feed(std::move(inserts));
        EXPECT_EQ(status_of(handler.bulk_insert(call, fed_inserts.take())).code, transport::Code::Ok) << c.what;
        EXPECT_EQ(held_while_writing, inserts_held) << "BulkInsert, " << c.what;
        auto fed_blobs = feed(std::move(blobs));
        EXPECT_EQ(status_of(handler.bulk_create_vector_blobs(call, fed_blobs.take())).code, transport::Code::Ok)
            << c.what;
        EXPECT_EQ(held_while_writing, blobs_held) << "BulkCreateVectorBlobs, " << c.what;
        // Each case has to end with an empty pool, or its leftover would be added to the next
        // case's reading.
        EXPECT_EQ(pool->in_use(), 0u) << c.what;
    }
}

// A message of many small properties holds several times its encoded size once decoded, and so
// does the item made of it: the budget is charged that, where one of bytes weighing as much fits.
TEST_F(BulkRpcs, BufferedMessagesAreChargedWhatTheyHoldDecoded) {
    // The limit of the call is far above the shared one, so the refusal below has to come from the
    // 12000 bytes shared by all calls.
    auto pool = std::make_shared<BulkBufferPool>(100000, 12000);
    handler = Handler({.engine = engine, .change_feed = announced.feed, .bulk_buffers = pool});
    api::RecordCreateRequest small_properties;
    small_properties.header = header(1);
    // The 200 properties have two-character keys and empty values: very few bytes when encoded,
    // but each becomes a separate object with its own strings once decoded.
    for (int i = 0; i < 200; ++i)
        small_properties.properties.push_back(text_property("k" + std::to_string(i % 10), ""));
    api::RecordCreateRequest bytes;
    bytes.header = header(1);
    // The comparison message carries as many body bytes as the whole encoded property message, so
    // it is at least as long on the wire, which the assertion below confirms.
    bytes.body = Bytes(wire::encode(small_properties).size(), 7);
    ASSERT_GE(wire::encode(bytes).size(), wire::encode(small_properties).size());

    auto weighed = feed(std::vector<api::RecordCreateRequest>{bytes});
    EXPECT_EQ(status_of(handler.bulk_create_records(call, weighed.take())).code, transport::Code::Ok);
    // This message is no longer than the one just accepted and is still refused, so the charge
    // must follow the decoded size and not the encoded one.
    auto amplified = feed(std::vector<api::RecordCreateRequest>{small_properties});
    EXPECT_EQ(status_of(handler.bulk_create_records(call, amplified.take())),
              (Refusal{transport::Code::ResourceExhausted,
                       "BulkCreateRecords: server bulk buffer full (12000 bytes); retry later"}));
    // The one create belongs to the message of plain bytes; the refused message never reached the
    // engine.
    EXPECT_EQ(engine->ops.create_record_with_properties.call_count(), 1u);
    EXPECT_EQ(pool->in_use(), 0u);
}

// A message that finds the room promised past the budget not yet let go of waits for it as a
// request's decode does, holding no thread, and is charged once the promise is kept.
TEST(BulkBufferCharge, AMessageWaitsForPromisedRoomWithoutAThread) {
    struct Promises final : RequestMemory::Reclaimer {
        // It claims to free whatever it is asked for without having done so yet. That claim is
        // what the memory records as owed.
        size_t reclaim(size_t bytes) override { return bytes; }
    } promises;
    RequestMemory memory(8000);
    memory.add_reclaimer(&promises);
    // This takes the whole budget, so anything granted after it rests on the reclaimer's promise.
    auto full = memory.take(8000);
    auto lent = memory.take(memory.parts().most_owed());  // promised: as much as may be owed
    ASSERT_TRUE(full && lent);
    // The debt is now at its maximum, so no further promise can be made and the next taker has to
    // wait.
    ASSERT_EQ(memory.owed(), memory.parts().most_owed());

    auto pool = std::make_shared<BulkBufferPool>(100000, memory);
    auto charge = pool->open("BulkCreateNodes");
    // The outer optional tells whether an answer has come, the inner one whether that answer is a
    // refusal.
    std::optional<std::optional<transport::RpcStatus>> answered;
    rt::spawn(charge.add_waiting(100, 100, 0, nullptr),
              [&](std::optional<transport::RpcStatus> refused) { answered = std::move(refused); });
    EXPECT_FALSE(answered);  // parked: the thread went on
    // Freeing the budget and repaying the debt both happen on this thread. The answer is checked
    // right after them, so the waiting charge must resume without being polled.
    full.reset();
    memory.repaid(memory.parts().most_owed());
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);
    // The charge is 100 bytes for the message plus the overhead of 64.
    EXPECT_EQ(charge.held(), 164u);
    memory.remove_reclaimer(&promises);
}

// ---- InsertStream ---------------------------------------------------------------------------

TEST_F(BulkRpcs, InsertStreamWithoutARuntimeIsNotConfigured) {
    auto stream = feed(std::vector<wire::GraphRecord>{});
    // The fixture's handler was built without a runtime, so the call answers at once with a status
    // and opens no reply stream.
    auto answered = handler.insert_stream(call, stream.take());
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(answered));
    EXPECT_EQ(std::get<transport::RpcStatus>(answered).code, transport::Code::Unimplemented);
    EXPECT_EQ(std::get<transport::RpcStatus>(answered).message, "insert_stream: runtime not configured");
    EXPECT_TRUE(engine->operations().empty());
}

class InsertStream : public BulkRpcs {
protected:
    void SetUp() override {
        BulkRpcs::SetUp();
        // The handler is replaced by one that has the runtime. The runtime is a member, so it
        // already exists when SetUp runs.
        handler = Handler({.engine = engine, .change_feed = announced.feed, .runtime = &runtime});
        engine->ops.create_record.respond = [](const RecordHeader& h, const Bytes&) -> Result<Rid> {
            // The time 666 marks the record the engine refuses. Any other record gets its time as
            // its id, so an acknowledgement can be read back to its message.
            if (h.valid_at == 666) return fail(EngineError::codec("no"));
            return Rid::make(0, static_cast<uint64_t>(h.valid_at));
        };
    }

    // The replies the stream yields to its end: acks as (seq, rid), then its status.
    static std::pair<std::vector<std::pair<uint64_t, uint64_t>>, Refusal> drain(
        rt::Receiver<transport::ReplyItem>& items) {
        std::vector<std::pair<uint64_t, uint64_t>> acks;
        // recv waits for the next reply and yields nothing once the stream has closed, so drain
        // returns only after the task has finished sending.
        while (auto item = items.recv()) {
            // A status is the last item of a stream that failed. A stream that closes without one
            // counts as Ok.
            if (auto* status = std::get_if<transport::RpcStatus>(&*item))
                return {acks, Refusal{status->code, status->message}};
            auto ack = wire::decode<api::InsertStreamAck>(std::get<std::vector<uint8_t>>(*item));
            acks.emplace_back(ack->seq, ack->rid);
        }
        return {acks, Refusal{transport::Code::Ok, ""}};
    }

    // Where the creates run; it goes (and waits for what runs) before the engine does.
    rt::Runtime runtime =
        std::move(*rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1}));
};

wire::GraphRecord graph_record(std::optional<wire::RecordHeaderMsg> h) {
    return wire::GraphRecord{h, {}, {}};
}

TEST_F(InsertStream, EachMessageIsCreatedCountedAndAcknowledgedUntilTheFirstRefusal) {
    using Acks = std::vector<std::pair<uint64_t, uint64_t>>;
    // creates counts the engine calls, refused ones included, so it can be larger than the number
    // of acknowledgements.
    struct Case {
        std::string name;
        std::vector<wire::GraphRecord> messages;
        Acks acks;
        Refusal status;
        uint64_t creates;
    };
    auto at = [](int64_t t) { return graph_record(header(1, t)); };
    // An empty status stands for Ok without a message. When the engine refuses the third message
    // there are three creates but two acknowledgements, while a missing header or bad kind stops
    // the stream before a third create.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}, 0},
        {"three", {at(1), at(2), at(3)}, {{1, 1}, {2, 2}, {3, 3}}, {}, 3},
        {"third without header",
         {at(1), at(2), graph_record(std::nullopt), at(4), at(5)},
         {{1, 1}, {2, 2}},
         {transport::Code::InvalidArgument, "header required"},
         2},
        {"third of kind 7",
         {at(1), at(2), graph_record(header(7)), at(4)},
         {{1, 1}, {2, 2}},
         {transport::Code::InvalidArgument, "bad kind 7"},
         2},
        {"engine refuses the third",
         {at(1), at(2), at(666), at(4)},
         {{1, 1}, {2, 2}},
         {transport::Code::InvalidArgument, "codec: no"},
         3},
    };
    for (const auto& c : cases) {
        uint64_t before = counted("CreateRecord");
        // The engine's call list grows from case to case, so only the difference belongs to this
        // one.
        size_t creates_before = engine->ops.create_record.call_count();
        auto fed = feed(c.messages);
        auto outcome = handler.insert_stream(call, fed.take());
        ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome)) << c.name;
        // The creates run on the runtime's threads. Draining to the end first means that the
        // counts below are final.
        auto [acks, status] = drain(std::get<transport::ReplyStream>(outcome).items);
        EXPECT_EQ(acks, c.acks) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(engine->ops.create_record.call_count() - creates_before, c.creates) << c.name;
        // Each message handed to the engine counts as one CreateRecord, even if the engine refuses
        // it.
        EXPECT_EQ(counted("CreateRecord") - before, c.creates) << c.name;
    }
    // The stream is not counted under its own name, so this label stays at zero in absolute terms.
    EXPECT_EQ(counted("InsertStream"), 0u);
}

TEST_F(InsertStream, AClientThatReadsNoRepliesStopsTheTaskFromReading) {
    std::mutex mu;
    std::condition_variable cv;
    size_t made = 0;
    engine->ops.create_record.respond = [&](const RecordHeader& h, const Bytes&) -> Result<Rid> {
        // The creates run on another thread, so the lock guards the count against the test's own
        // reads.
        std::lock_guard lock(mu);
        ++made;
        cv.notify_all();
        return Rid::make(0, static_cast<uint64_t>(h.valid_at));
    };
    std::vector<wire::GraphRecord> messages;
    // Thirty messages are well over the 17 that can be taken in without a reader, so the task has
    // to stop part way through.
    for (int64_t t = 1; t <= 30; ++t) messages.push_back(graph_record(header(1, t)));
    auto fed = feed(std::move(messages));
    auto outcome = handler.insert_stream(call, fed.take());
    auto& replies = std::get<transport::ReplyStream>(outcome).items;
    // 16 replies wait, the 17th create's reply is on its way; nothing further is read.
    auto settled = [&](size_t creates) {
        std::unique_lock lock(mu);
        // The wait only asks for at least this many creates. Whether there were too many is
        // checked separately below, and the time bound keeps a stalled task from hanging the test.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return made >= creates; });
    };
    ASSERT_TRUE(settled(17));
    // Waiting for the full queue gives the task the chance to run past the limit before the exact
    // count is checked.
    ASSERT_TRUE(orvanel::testing::eventually([&] { return replies.size() >= 16; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(made, 17u);
    }
    // Reading one reply lets exactly one more message through.
    ASSERT_TRUE(replies.try_recv().item);
    // The freed place is taken by the reply of the 17th create, which was waiting for it. The task
    // can then read and create the 18th and is held up again.
    ASSERT_TRUE(settled(18));
    ASSERT_TRUE(orvanel::testing::eventually([&] { return replies.size() >= 16; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(made, 18u);
    }
    auto [acks, status] = drain(replies);
    // One reply was taken by hand above, so 29 of the 30 are left.
    EXPECT_EQ(acks.size(), 29u);
    // The last acknowledgement is number 30 for the record at time 30: holding the task back lost
    // no message and left no gap in the numbering.
    EXPECT_EQ(acks.back(), (std::pair<uint64_t, uint64_t>{30, 30}));
    EXPECT_EQ(status.code, transport::Code::Ok);
}

}  // namespace
}  // namespace orvanel::handler

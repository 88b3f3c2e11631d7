// TombstoneAt, TombstoneAtBatch, TombstoneVectorBlob, TruncateKind and DeleteByProperty over the
// recording engine: what reaches the engine, what a refused request leaves alone, and how the
// engine's answer becomes the reply or its status.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "support/handler_outcome.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using testing::RecordingEngine;
using testing::Refusal;
using testing::settle;
using testing::Settled;

// Scripts an answer into the recording engine, sends a request through the handler, then compares
// both the reply and the arguments that the engine recorded. Most tests walk a table of cases,
// setting the answer anew before each call because the engine object lives for the whole test.
// Checks on the complete operation list also catch extra calls and calls to the wrong operation.
// Refused requests are recognised by that list staying empty or by a call count of zero.
const api::WriteAck kWriteAck{true, ""};
const Rid kNode = Rid::make(1, 40);
const Rid kBlob = Rid::make(5, 96);

// Wraps the error as a failed Status, so that it can stand in a case table beside {}, which means
// success.
Status not_found(Rid rid) {
    return fail(EngineError::record_not_found(rid));
}

class TombstoneRpcs : public ::testing::Test {
protected:
    // Shared with the handler, so a test can change an answer between calls and read the recorded
    // arguments afterwards. It must be declared before the handler, whose initialiser copies the
    // pointer.
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    Handler handler{{.engine = engine}};
    transport::CallContext call;
};

TEST_F(TombstoneRpcs, TombstoneAtHandsOnAnyTimeAndDropsWhetherTheRecordWasLive) {
    struct Case {
        const char* name;
        int64_t invalid_at;
        // True and false must both lead to the same acknowledgement; only an error changes the
        // reply.
        Result<bool> answer;
        Settled<api::WriteAck> expected;
    };
    const Case cases[] = {
        {"live record", 1'700'000'000'000'000, true, kWriteAck},
        {"already ended", 1'700'000'000'000'000, false, kWriteAck},
        {"time zero", 0, true, kWriteAck},
        {"before the epoch", -5, true, kWriteAck},
        {"far future", INT64_MAX, false, kWriteAck},
        {"not found", 10, fail(EngineError::record_not_found(kNode)),
         Refusal{transport::Code::NotFound, "record not found: Rid(#1:40)"}},
        {"engine without tombstones", 10, fail(EngineError::not_implemented()),
         Refusal{transport::Code::Unimplemented, "not implemented"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->ops.tombstone_at.answer = c.answer;
        // Taken before the call so that the assertion below proves exactly one new engine call.
        // Without it, calls().back() could be the record of an earlier case.
        size_t before = engine->ops.tombstone_at.call_count();
        EXPECT_EQ(settle(handler.tombstone_at(call, api::TombstoneAtRequest{kNode.raw(), c.invalid_at})), c.expected);
        ASSERT_EQ(engine->ops.tombstone_at.call_count(), before + 1);
        // Zero, negative and INT64_MAX times must arrive unchanged, since the handler neither
        // checks nor clamps them.
        EXPECT_EQ(engine->ops.tombstone_at.calls().back(), std::tuple(kNode, c.invalid_at));
    }
    // One entry for each case, failing ones included, and no other engine operation in between.
    EXPECT_EQ(engine->operations(), std::vector<std::string>(std::size(cases), "tombstone_at"));
}

// A batch takes room in the request memory budget for the copies it makes on its way to the
// engine; without room it is refused before the engine is reached, and counted nowhere.
TEST_F(TombstoneRpcs, TombstoneAtBatchWithoutRoomInTheRequestMemoryBudgetIsRefusedUnwritten) {
    // The budget belongs to the whole process, not to this handler, so room taken here is missing
    // for every other user until it is given back.
    RequestMemory& memory = RequestMemory::process();
    // Takes everything except 1000 bytes, whatever is in use already. The copies of the 100 items
    // below need more than that.
    auto hog = memory.take(memory.limit() - memory.in_use() - 1000);
    ASSERT_TRUE(hog);
    api::TombstoneAtBatchRequest batch;
    batch.items.resize(100);
    EXPECT_EQ(settle(handler.tombstone_at_batch(call, batch)),
              (Settled<api::BatchResponse>(
                  Refusal{transport::Code::ResourceExhausted,
                          "TombstoneAtBatch: server request memory budget full (536870912 bytes); retry later"})));
    EXPECT_EQ(engine->ops.tombstone_at_batch.call_count(), 0u);
    // Gives the room back, after which the same batch must pass. This shows that the refusal
    // depended on the budget alone.
    hog.reset();
    engine->ops.tombstone_at_batch.answer = std::vector<Rid>{};
    EXPECT_EQ(settle(handler.tombstone_at_batch(call, batch)),
              (Settled<api::BatchResponse>(api::BatchResponse{100, {}})));
    // The handler's own reservation must end with the call; a leftover would shrink the budget for
    // later requests.
    EXPECT_EQ(memory.in_use(), 0u);
}

// The applied count is the number of items less the rejected ones, and never below zero. Three
// items with one rejected give 2; one item with two rejections gives 0, where a plain unsigned
// subtraction would wrap to a huge number.
TEST_F(TombstoneRpcs, TombstoneAtBatchPassesItemsUncheckedAndFloorsApplied) {
    using api::TombstoneAtBatchItem;
    const Rid a = Rid::make(1, 8), b = Rid::make(2, 16), c = Rid::make(4, 24);
    struct Case {
        const char* name;
        std::vector<TombstoneAtBatchItem> items;
        std::vector<Rid> rejected;  // the engine's answer
        api::BatchResponse expected;
    };
    const Case cases[] = {
        {"no items", {}, {}, {0, {}}},
        {"middle item missing", {{a.raw(), 5}, {b.raw(), 6}, {c.raw(), 7}}, {b}, {2, {b.raw()}}},
        {"a rid twice and a future time", {{a.raw(), 5}, {a.raw(), INT64_MAX}}, {}, {2, {}}},
        {"every item rejected", {{a.raw(), 0}, {c.raw(), -1}}, {a, c}, {0, {a.raw(), c.raw()}}},
        {"more rejected than items", {{a.raw(), 1}}, {a, a}, {0, {a.raw(), a.raw()}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        engine->ops.tombstone_at_batch.answer = k.rejected;
        EXPECT_EQ(settle(handler.tombstone_at_batch(call, api::TombstoneAtBatchRequest{k.items})),
                  (Settled<api::BatchResponse>{k.expected}));
        std::vector<engine::TombstoneItem> sent;
        // Rebuilds the list the engine should have received, in the same order and with duplicates
        // kept, as the handler must not sort or merge items.
        for (const TombstoneAtBatchItem& item : k.items) sent.push_back({Rid{item.rid}, item.invalid_at_micros});
        EXPECT_EQ(engine->ops.tombstone_at_batch.calls().back(), std::tuple(sent));
    }

    // An engine error concerns the batch as a whole: the reply is a status, with no applied count
    // or rejected list.
    engine->ops.tombstone_at_batch.answer = fail(EngineError::wal("commit failed"));
    EXPECT_EQ(settle(handler.tombstone_at_batch(call, api::TombstoneAtBatchRequest{{{a.raw(), 1}}})),
              (Settled<api::BatchResponse>{Refusal{transport::Code::Internal, "wal: commit failed"}}));
    // Five cases plus the failing call make six entries, so even the batch without items is handed
    // to the engine.
    EXPECT_EQ(engine->operations(), std::vector<std::string>(std::size(cases) + 1, "tombstone_at_batch"));
}

TEST_F(TombstoneRpcs, TombstoneVectorBlobIgnoresTheAsOfTimeAndMapsTheAnswer) {
    struct Case {
        const char* name;
        // Node and blob rids are both used, because the handler passes a rid on without checking
        // its kind.
        Rid rid;
        int64_t as_of;
        Status answer;
        Settled<api::WriteAck> expected;
    };
    const Case cases[] = {
        {"vector blob, latest", kBlob, 0, {}, kWriteAck},
        {"node, past as-of", kNode, 12, {}, kWriteAck},
        {"negative as-of", kBlob, -1, {}, kWriteAck},
        {"rid the engine does not hold", kNode, 0, not_found(kNode),
         Refusal{transport::Code::NotFound, "record not found: Rid(#1:40)"}},
        {"default database closed", kBlob, 0, fail(EngineError::codec("database `default` not open")),
         Refusal{transport::Code::InvalidArgument, "codec: database `default` not open"}},
    };
    // Holds the rid alone: the as-of time has no place in the engine call, which is how the test
    // shows that it is dropped.
    std::vector<std::tuple<Rid>> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->ops.tombstone_vector_blob.answer = c.answer;
        EXPECT_EQ(settle(handler.tombstone_vector_blob(call, api::VectorBlobRid{c.rid.raw(), c.as_of})), c.expected);
        sent.emplace_back(c.rid);
    }
    EXPECT_EQ(engine->ops.tombstone_vector_blob.calls(), sent);
    EXPECT_EQ(engine->operations(), std::vector<std::string>(std::size(cases), "tombstone_vector_blob"));
}

TEST_F(TombstoneRpcs, TruncateKindRefusesABadKindBeforeTheEngine) {
    // Valid kinds run from 1 to 5, so 0 and 6 lie just outside. The largest 32-bit value must also
    // be refused and appear in full in the message.
    for (uint32_t kind : {0u, 6u, 4294967295u}) {
        EXPECT_EQ(settle(handler.truncate_kind(call, api::TruncateKindRequest{kind})),
                  (Settled<api::CreateRecordResponse>{
                      Refusal{transport::Code::InvalidArgument, "bad kind " + std::to_string(kind)}}));
    }
    EXPECT_TRUE(engine->operations().empty());
}

TEST_F(TombstoneRpcs, TruncateKindHandsTheKindOnAndRepliesTheEngineCount) {
    struct Case {
        uint32_t kind;
        Result<uint64_t> answer;
        Settled<api::CreateRecordResponse> expected;
    };
    const Case cases[] = {
        {1, 0, api::CreateRecordResponse{0}},
        {2, 3, api::CreateRecordResponse{3}},
        {5, 100'000, api::CreateRecordResponse{100'000}},
        {4, fail(EngineError::io_errno(EIO)),
         Refusal{transport::Code::Internal, "I/O: Input/output error (os error 5)"}},
    };
    std::vector<std::tuple<RecordKind>> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        engine->ops.truncate_kind.answer = c.answer;
        EXPECT_EQ(settle(handler.truncate_kind(call, api::TruncateKindRequest{c.kind})), c.expected);
        // The number in the request is also the value of the enum, so a plain cast gives the
        // expected argument.
        sent.emplace_back(static_cast<RecordKind>(c.kind));
    }
    EXPECT_EQ(engine->ops.truncate_kind.calls(), sent);
}

TEST_F(TombstoneRpcs, DeleteByPropertyChecksKindBeforeNameAndTrimsNothing) {
    struct Case {
        api::DeleteByPropertyRequest request;
        std::string refusal;
    };
    const Case refused[] = {
        {{9, "", "x"}, "bad kind 9"},
        {{0, "k", ""}, "bad kind 0"},
        {{4294967295u, "k", "v"}, "bad kind 4294967295"},
        {{1, "", "42"}, "property_name must not be empty"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(settle(handler.delete_by_property(call, c.request)),
                  (Settled<api::CreateRecordResponse>{Refusal{transport::Code::InvalidArgument, c.refusal}}));
    }
    EXPECT_TRUE(engine->operations().empty());

    engine->ops.delete_by_property.answer = 0;
    // An empty value is allowed, unlike an empty name, and the spaces around the name must reach
    // the engine.
    EXPECT_EQ(settle(handler.delete_by_property(call, {2, " name ", ""})),
              (Settled<api::CreateRecordResponse>{api::CreateRecordResponse{0}}));
    engine->ops.delete_by_property.answer = 1000;
    EXPECT_EQ(settle(handler.delete_by_property(call, {4, "n", " 42 "})),
              (Settled<api::CreateRecordResponse>{api::CreateRecordResponse{1000}}));
    engine->ops.delete_by_property.answer = fail(EngineError::codec("database `default` not open"));
    EXPECT_EQ(settle(handler.delete_by_property(call, {1, "n", "v"})),
              (Settled<api::CreateRecordResponse>{
                  Refusal{transport::Code::InvalidArgument, "codec: database `default` not open"}}));

    using Query = engine::DeleteByPropertyQuery;
    // The query puts name and value before the kind, while the request starts with the kind: {2, "
    // name ", ""} becomes {" name ", "", Edge}. The failed third call is recorded as well.
    EXPECT_EQ(
        engine->ops.delete_by_property.calls(),
        (std::vector<std::tuple<Query>>{Query{" name ", "", RecordKind::Edge}, Query{"n", " 42 ", RecordKind::Episode},
                                        Query{"n", "v", RecordKind::Node}}));
}

}  // namespace
}  // namespace orvanel::handler

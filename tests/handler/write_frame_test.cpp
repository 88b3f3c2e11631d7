// The frame of the record writes, tombstones and deletes in bulk: a refusal before the counter
// leaves the counter and the engine alone; a call that reaches the engine is counted once
// under its own label, whether the engine fails or not.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "layers/metric_set.h"
#include "layers/policy.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using testing::RecordingEngine;

template <typename R>
transport::Code code_of(const rpc::Outcome<R>& outcome) {
    auto* status = std::get_if<transport::RpcStatus>(&outcome);
    return status ? status->code : transport::Code::Ok;
}

uint64_t counted(rpc::RequestLabel label) {
    return layers::vestrion_grpc_requests_total().with_labels({rpc::request_label_text(label)}).value();
}

struct Row {
    const char* name;
    rpc::RequestLabel label;
    // A request that converts, and one that does not (when the RPC has a conversion that can refuse).
    std::function<transport::Code(Handler&, transport::CallContext&)> call;
    std::function<transport::Code(Handler&, transport::CallContext&)> call_unconvertible;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> rows() {
    using L = rpc::RequestLabel;
    return {
        {"UpdateRecord", L::UpdateRecord,
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.update_record(c, {5, {1}}));
         },
         nullptr},
        {"DeleteRecord", L::DeleteRecord,
         [](Handler& h, transport::CallContext& c) { return code_of(h.delete_record(c, {5})); }, nullptr},
        {"TombstoneAt", L::TombstoneAt,
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.tombstone_at(c, {5, 0}));
         },
         nullptr},
        {"TombstoneAtBatch", L::TombstoneAtBatch,
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.tombstone_at_batch(c, {{{5, 1}}}));
         },
         nullptr},
        {"TombstoneVectorBlob", L::TombstoneVectorBlob,
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.tombstone_vector_blob(c, {5, 0}));
         },
         nullptr},
        {"TruncateKind", L::TruncateKind,
         [](Handler& h, transport::CallContext& c) { return code_of(h.truncate_kind(c, {1})); },
         [](Handler& h, transport::CallContext& c) { return code_of(h.truncate_kind(c, {0})); }},
        {"DeleteByProperty", L::DeleteByProperty,
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.delete_by_property(c, {1, "k", ""}));
         },
         [](Handler& h, transport::CallContext& c) {
             return code_of(h.delete_by_property(c, {9, "", ""}));
         }},
    };
}

class WriteFrame : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        // Every operation under test fails: a failure is still a counted call.
        auto broken = [] { return fail(EngineError::wal("disk gone")); };
        auto& ops = engine->ops;
        ops.update_record.answer = ops.delete_record.answer = ops.tombstone_vector_blob.answer = broken();
        ops.tombstone_at.answer = broken();
        ops.tombstone_at_batch.answer = broken();
        ops.truncate_kind.answer = ops.delete_by_property.answer = broken();
    }

    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    // Grants "writer" write and nobody anything else.
    Handler handler{{.engine = engine,
                     .policy = std::make_shared<layers::RbacPolicy>(
                         layers::build_rule_map({{"writer", "*", {layers::Action::Write}}}))}};
};

TEST_P(WriteFrame, RefusalsAreNotCountedAndEngineFailuresAre) {
    const Row& row = GetParam();
    transport::CallContext reader{.path = {}, .metadata = {}, .principal = Principal{"reader", {"read"}}};
    transport::CallContext writer{.path = {}, .metadata = {}, .principal = Principal{"writer", {}}};
    transport::CallContext anonymous_caller;  // no principal: no policy decision
    uint64_t before = counted(row.label);

    EXPECT_EQ(row.call(handler, reader), transport::Code::PermissionDenied);
    if (row.call_unconvertible) {
        // The permission check comes before the conversion, and neither is counted.
        EXPECT_EQ(row.call_unconvertible(handler, reader), transport::Code::PermissionDenied);
        EXPECT_EQ(row.call_unconvertible(handler, writer), transport::Code::InvalidArgument);
    }
    EXPECT_EQ(counted(row.label), before);
    EXPECT_TRUE(engine->operations().empty());

    EXPECT_EQ(row.call(handler, writer), transport::Code::Internal);
    EXPECT_EQ(row.call(handler, anonymous_caller), transport::Code::Internal);
    EXPECT_EQ(counted(row.label), before + 2);
    EXPECT_EQ(engine->operations().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFrame, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanel::handler

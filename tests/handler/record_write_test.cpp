// UpdateRecord and DeleteRecord over the recording engine: the rid and body reach the engine as
// sent, and the engine's answer comes back as the ack or as its mapped status.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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

// The reply for success: the flag set and no message.
const api::WriteAck kAck{true, ""};

// One scripted engine answer with the reply expected for it; the name becomes the suffix of the
// test's name.
struct EngineAnswer {
    std::string name;
    Status answer;
    testing::Settled<api::WriteAck> expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of EngineAnswer.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const EngineAnswer& answer, std::ostream* os) {
    *os << answer.name;
}

// A default Status is success. The names must be unique and valid in a test name. The not-found
// text names rid 9, which no test sends, so the message must come from the engine's error.
std::vector<EngineAnswer> engine_answers() {
    return {
        {"success", {}, kAck},
        {"not_found", fail(EngineError::record_not_found(Rid{9})),
         Refusal{transport::Code::NotFound, "record not found: Rid(#0:9)"}},
        {"default_database_closed", fail(EngineError::codec("database `default` not open")),
         Refusal{transport::Code::InvalidArgument, "codec: database `default` not open"}},
        {"wal_failure", fail(EngineError::wal("segment gone")),
         Refusal{transport::Code::Internal, "wal: segment gone"}},
    };
}

class RecordWrites : public ::testing::TestWithParam<EngineAnswer> {
protected:
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    Handler handler{{.engine = engine}};
    transport::CallContext call;
};

TEST_P(RecordWrites, UpdatePassesRidAndBodyAsSentAndMapsTheAnswer) {
    engine->ops.update_record.answer = GetParam().answer;
    // Rid 0 with an empty body must reach the engine too, not be refused on the way. The second
    // rid has two non-zero parts, so losing either would show.
    for (auto [rid, body] : {std::pair<uint64_t, Bytes>{0, {}}, {Rid::make(2, 77).raw(), Bytes{1, 2, 3}}}) {
        EXPECT_EQ(settle(handler.update_record(call, api::UpdateRequest{rid, body})), GetParam().expected);
    }
    using Call = std::tuple<Rid, Bytes>;
    // Calls are recorded whatever the engine answers, so a retry after a failure would show up as
    // an extra entry.
    EXPECT_EQ(engine->ops.update_record.calls(),
              (std::vector<Call>{{Rid{0}, Bytes{}}, {Rid::make(2, 77), Bytes{1, 2, 3}}}));
    // The full list of operations also rules out any other engine call, such as a lookup before
    // the update.
    EXPECT_EQ(engine->operations(), (std::vector<std::string>{"update_record", "update_record"}));
}

TEST_P(RecordWrites, DeletePassesRidAsSentAndMapsTheAnswer) {
    engine->ops.delete_record.answer = GetParam().answer;
    // The same two kinds of rid as for the update: zero, and one with both parts set.
    for (uint64_t rid : {uint64_t{0}, Rid::make(1, 5).raw()}) {
        EXPECT_EQ(settle(handler.delete_record(call, api::DeleteRequest{rid})), GetParam().expected);
    }
    EXPECT_EQ(engine->ops.delete_record.calls(), (std::vector<std::tuple<Rid>>{{Rid{0}}, {Rid::make(1, 5)}}));
    EXPECT_EQ(engine->operations(), (std::vector<std::string>{"delete_record", "delete_record"}));
}

// Runs both tests once for each engine answer, four times apiece.
INSTANTIATE_TEST_SUITE_P(EngineAnswers, RecordWrites, ::testing::ValuesIn(engine_answers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanel::handler

// PublishIntent's frame: refusals before the counter are neither counted nor logged; a call that
// reaches the engine is counted pending and logged inside its "episode" span, which the engine's
// own events carry too; only a success counts an episode of its class.
#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "support/handler_outcome.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using testing::Refusal;
using testing::settle;
using Published = testing::Settled<api::PublishIntentResponse>;

// One handler publishes intents to a scripted engine while log output is captured. The refused
// calls come first, then a success, then an engine failure, and the order matters because later
// checks build on the earlier counts. The helpers read process-wide counters, so the test takes
// starting values and compares differences, never absolute numbers.
uint64_t pending() {
    return layers::vestrion_intents_published_total().with_labels({"pending"}).value();
}
uint64_t recorded(std::string_view cls) {
    return layers::vestrion_episodes_recorded_total().with_labels({cls}).value();
}
uint64_t requests() {
    return layers::vestrion_grpc_requests_total().with_labels({"PublishIntent"}).value();
}

TEST(PublishIntent, CountsAndLogsOnlyWhatReachesTheEngine) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    // The callback logs from inside the engine call, which lets the test check that the handler's
    // span is still open at that point.
    engine->ops.publish_intent.respond = [](const engine::IntentInput&) -> Result<engine::IntentOutcome> {
        log::info("orvanel_grpc::mock_engine", "registering");
        return engine::IntentOutcome{7, ConflictClass::B};
    };
    auto fence = std::make_shared<coord::FenceState>(1, 7);
    Handler handler({.engine = engine, .fence = fence});
    // With a fence configured, a call must carry the leader term in its metadata. `fenced` carries
    // none and is refused, while `call` sends 7, the term the fence was built with.
    transport::CallContext fenced;
    transport::CallContext call;
    call.metadata.emplace_back(std::string(coord::kLeaderTermHeader), "7");

    log::ScopedCapture capture;
    const uint64_t counted = requests(), before_pending = pending(), before_b = recorded("B");
    EXPECT_EQ(std::get<Refusal>(settle(handler.publish_intent(fenced, {"bot", 4, {1}, {}}))).code,
              transport::Code::FailedPrecondition);
    // 0 and 10 are refused by the handler itself, with the number in the text; 1 and 4 are
    // accepted further down.
    for (uint32_t bad : {0u, 10u})
        EXPECT_EQ(settle(handler.publish_intent(call, {"bot", bad, {1}, {}})),
                  Published(Refusal{transport::Code::InvalidArgument, "bad intent " + std::to_string(bad)}));
    EXPECT_EQ(requests(), counted);
    EXPECT_EQ(pending(), before_pending);
    EXPECT_TRUE(capture.find("intent_published").empty());
    EXPECT_TRUE(engine->operations().empty());

    // Class B is returned as the number 2, next to the engine's id 7.
    EXPECT_EQ(settle(handler.publish_intent(call, {"bot", 4, {1, 2}, {"p"}})),
              Published(api::PublishIntentResponse{7, 2}));
    // The engine gets the actor, the record ids as `Rid` values and the intent number; the "p" of
    // the request is not part of its input.
    EXPECT_EQ(std::get<0>(engine->ops.publish_intent.calls().back()),
              (engine::IntentInput{"bot", {Rid(1), Rid(2)}, 4}));
    EXPECT_EQ(requests(), counted + 1);
    EXPECT_EQ(pending(), before_pending + 1);
    EXPECT_EQ(recorded("B"), before_b + 1);

    auto published = capture.find("intent_published");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].target, "orvanel::episode");
    EXPECT_EQ(published[0].level, log::Level::Info);
    for (const auto& event : {published[0], capture.find("registering").at(0)}) {
        ASSERT_EQ(event.spans.size(), 1u);
        // Cutting the line at the "span" key leaves out what precedes it, so only the span fields
        // are compared. The current span appears twice, alone and as the sole entry of the list.
        EXPECT_EQ(
            log::format_json_line(event).substr(log::format_json_line(event).find("\"span\"")),
            R"("span":{"name":"episode","actor":"bot","intent":4},"spans":[{"name":"episode","actor":"bot","intent":4}]})");
    }
    // A failed engine call was counted pending but records no episode.
    engine->ops.publish_intent.respond = nullptr;
    // With the callback cleared, the engine falls back to this fixed answer.
    engine->ops.publish_intent.answer = fail(EngineError::episode("journal gone"));
    // Summing all four labels catches an episode recorded under any class, not just B.
    const uint64_t before_all = recorded("none") + recorded("A") + recorded("B") + recorded("C");
    EXPECT_EQ(std::get<Refusal>(settle(handler.publish_intent(call, {"bot", 1, {}, {}}))).code,
              transport::Code::Internal);
    EXPECT_EQ(pending(), before_pending + 2);
    EXPECT_EQ(recorded("none") + recorded("A") + recorded("B") + recorded("C"), before_all);
    // The failed call wrote the event too, so "intent_published" in the log does not mean that the
    // engine accepted the intent.
    EXPECT_EQ(capture.find("intent_published").size(), 2u);
}

}  // namespace
}  // namespace orvanel::handler

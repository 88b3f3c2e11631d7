// Session registry: look-up and replacement, the cap, and the sweep of silent sessions.
#include "coord/sessions.h"

#include <gtest/gtest.h>

#include "coord/sweepers.h"
#include "lease_test_support.h"
#include "rt/runtime.h"
#include "support/eventually.h"

namespace orvanel::coord {
namespace {

using namespace lease_testing;
using namespace std::chrono_literals;

std::shared_ptr<Session> make_session(uint8_t n, uint64_t now, std::string agent = "agent") {
    return std::make_shared<Session>(session(n), std::move(agent), std::nullopt, wire::SessionCaps{}, now);
}

TEST(SessionRegistry, InsertReplacesAndFinds) {
    SessionRegistry reg;
    EXPECT_TRUE(reg.insert(make_session(1, 10, "first")));
    EXPECT_TRUE(reg.insert(make_session(1, 20, "second")));
    EXPECT_TRUE(reg.insert(make_session(2, 10)));
    EXPECT_EQ(reg.count(), 2u);
    ASSERT_NE(reg.find(session(1)), nullptr);
    EXPECT_EQ(reg.find(session(1))->agent_name, "second");
    EXPECT_EQ(reg.find(session(3)), nullptr);
}

TEST(SessionRegistry, CapRefusesNewSessionsButNotReplacements) {
    SessionRegistry reg({.max_sessions = 2});
    EXPECT_TRUE(reg.insert(make_session(1, 0)));
    EXPECT_TRUE(reg.insert(make_session(2, 0)));
    EXPECT_FALSE(reg.insert(make_session(3, 0)));
    EXPECT_EQ(reg.find(session(3)), nullptr);
    EXPECT_TRUE(reg.insert(make_session(2, 5, "again")));
    EXPECT_EQ(reg.count(), 2u);
    // A sweep makes room again.
    EXPECT_EQ(reg.sweep(reg.timeout().count() + 1), 1u);
    EXPECT_TRUE(reg.insert(make_session(3, 0)));
}

TEST(SessionRegistry, SweepRemovesOnlySessionsSilentLongerThanTheTimeout) {
    SessionRegistry reg({.timeout = 90s});
    const uint64_t timeout = 90'000'000;
    reg.insert(make_session(1, 0));
    reg.insert(make_session(2, 0));
    reg.insert(make_session(3, 50));
    reg.find(session(2))->last_heartbeat.store(40);  // a heartbeat keeps it
    EXPECT_EQ(reg.sweep(timeout), 0u);      // silent for exactly the timeout
    EXPECT_EQ(reg.sweep(timeout + 1), 1u);  // session 1
    EXPECT_EQ(reg.find(session(1)), nullptr);
    EXPECT_EQ(reg.sweep(timeout + 50), 1u);  // session 2, heartbeat at 40
    EXPECT_NE(reg.find(session(3)), nullptr);
    EXPECT_EQ(reg.count(), 1u);
}

TEST(SessionSweeper, TimerSweepsOnTheInjectedClock) {
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1});
    ASSERT_TRUE(runtime);
    auto reg = std::make_shared<SessionRegistry>(SessionRegistryOptions{.timeout = 90s, .sweep_period = 1ms});
    reg->insert(make_session(1, 0));
    std::atomic<int64_t> clock{90'000'001};
    auto sweeper = spawn_session_sweeper(*runtime, reg, [&] { return clock.load(); });
    EXPECT_TRUE(orvanel::testing::eventually([&] { return reg->count() == 0; }));
    sweeper.stop();
    runtime->shutdown();
}

}  // namespace
}  // namespace orvanel::coord

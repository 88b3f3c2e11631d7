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

// The time passed as now is where the session's silence starts counting until a heartbeat is
// stored, so the sweep tests choose it to decide who goes.
std::shared_ptr<Session> make_session(uint8_t n, uint64_t now, std::string agent = "agent") {
    return std::make_shared<Session>(session(n), std::move(agent), std::nullopt, wire::SessionCaps{}, now);
}

constexpr SessionInsert kStored = SessionInsert::Stored;

TEST(SessionRegistry, InsertReplacesAndFinds) {
    SessionRegistry reg;
    EXPECT_EQ(reg.insert(make_session(1, 10, "first")), kStored);
    EXPECT_EQ(reg.insert(make_session(1, 20, "second")), kStored);
    EXPECT_EQ(reg.insert(make_session(2, 10)), kStored);
    EXPECT_EQ(reg.count(), 2u);
    ASSERT_NE(reg.find(session(1)), nullptr);
    EXPECT_EQ(reg.find(session(1))->agent_name, "second");
    EXPECT_EQ(reg.find(session(3)), nullptr);
}

TEST(SessionRegistry, CapRefusesNewSessionsButNotReplacements) {
    SessionRegistry reg({.max_sessions = 2});
    EXPECT_EQ(reg.insert(make_session(1, 0)), kStored);
    EXPECT_EQ(reg.insert(make_session(2, 0)), kStored);
    EXPECT_EQ(reg.insert(make_session(3, 0)), SessionInsert::TooManySessions);
    EXPECT_EQ(reg.find(session(3)), nullptr);
    // Id 2 is already stored, so replacing it leaves the count at the cap of 2 and is accepted
    // where the new id 3 was refused.
    EXPECT_EQ(reg.insert(make_session(2, 5, "again")), kStored);
    EXPECT_EQ(reg.count(), 2u);
    // A sweep makes room again.
    EXPECT_EQ(reg.sweep(reg.timeout().count() + 1), 1u);
    // The sweep took session 1, silent since 0 and so for timeout + 1. Session 2 stayed, because
    // its replacement started at 5 and had been silent for only timeout - 4. That leaves one free
    // place.
    EXPECT_EQ(reg.insert(make_session(3, 0)), kStored);
}

// Each handshake may carry megabytes of names: their bytes are capped, not only the count.
TEST(SessionRegistry, NameBytesAreCappedAndGivenBackByReplacementAndSweep) {
    SessionRegistry reg({.max_name_bytes = 10});
    auto with_engineer = std::make_shared<Session>(session(1), "abcd", "ef", wire::SessionCaps{}, 0);
    EXPECT_EQ(reg.insert(with_engineer), kStored);  // 6 bytes
    // 6 bytes are held and 5 more would make 11, over the cap of 10. The refusal must leave
    // nothing stored.
    EXPECT_EQ(reg.insert(make_session(2, 0, "12345")), SessionInsert::NamesTooLarge);
    EXPECT_EQ(reg.find(session(2)), nullptr);
    EXPECT_EQ(reg.insert(make_session(1, 50, "x")), kStored);  // replaces its 6 bytes with 1
    // The same name that was refused above now fits: the replacement left 1 byte, and 1 + 5 = 6.
    EXPECT_EQ(reg.insert(make_session(2, 0, "12345")), kStored);
    EXPECT_EQ(reg.insert(make_session(3, 0, "")), kStored);       // no names take no room
    EXPECT_EQ(reg.insert(make_session(4, 50, "1234")), kStored);  // exactly at the cap
    EXPECT_EQ(reg.name_bytes(), 10u);
    EXPECT_EQ(reg.insert(make_session(5, 50, "a")), SessionInsert::NamesTooLarge);
    EXPECT_EQ(reg.sweep(reg.timeout().count() + 1), 2u);  // sessions 2 and 3, silent since 0
    // Session 2 gave back 5 bytes and session 3 none. Sessions 1 and 4 started at 50 and remain,
    // with 1 + 4 = 5 bytes.
    EXPECT_EQ(reg.name_bytes(), 5u);
    // Fills the cap again, 5 + 5 = 10.
    EXPECT_EQ(reg.insert(make_session(5, 50, "12345")), kStored);
    EXPECT_EQ(reg.insert(make_session(6, 50, std::string(11, 'x'))), SessionInsert::NamesTooLarge);
}

TEST(SessionRegistry, SweepRemovesOnlySessionsSilentLongerThanTheTimeout) {
    SessionRegistry reg({.timeout = 90s});
    const uint64_t timeout = 90'000'000;
    reg.insert(make_session(1, 0));
    reg.insert(make_session(2, 0));
    reg.insert(make_session(3, 50));
    // The heartbeat is written through the pointer from find(), so this works only if find() hands
    // out the stored session itself and the sweep reads the same field.
    reg.find(session(2))->last_heartbeat.store(40);  // a heartbeat keeps it
    EXPECT_EQ(reg.sweep(timeout), 0u);               // silent for exactly the timeout
    EXPECT_EQ(reg.sweep(timeout + 1), 1u);           // session 1
    EXPECT_EQ(reg.find(session(1)), nullptr);
    // Session 2 has now been silent for timeout + 10 and goes; session 3, started at 50, has been
    // silent for exactly the timeout and stays.
    EXPECT_EQ(reg.sweep(timeout + 50), 1u);  // session 2, heartbeat at 40
    EXPECT_NE(reg.find(session(3)), nullptr);
    EXPECT_EQ(reg.count(), 1u);
}

TEST(SessionSweeper, TimerSweepsOnTheInjectedClock) {
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1});
    ASSERT_TRUE(runtime);
    auto reg = std::make_shared<SessionRegistry>(SessionRegistryOptions{.timeout = 90s, .sweep_period = 1ms});
    reg->insert(make_session(1, 0));
    // One microsecond past the 90 s timeout for a session silent since 0, so the first sweep that
    // reads this clock removes it. Only the 1 ms sweep period passes in real time.
    std::atomic<int64_t> clock{90'000'001};
    auto sweeper = spawn_session_sweeper(*runtime, reg, [&] { return clock.load(); });
    EXPECT_TRUE(orvanel::testing::eventually([&] { return reg->count() == 0; }));
    // The sweeper's callback reads clock by reference, so the sweeper is stopped and the runtime
    // shut down while clock is still in scope.
    sweeper.stop();
    runtime->shutdown();
}

}  // namespace
}  // namespace orvanel::coord

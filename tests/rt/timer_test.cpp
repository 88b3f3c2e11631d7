// Timers: where the next tick falls (on time, late, overrun), ticks that never overlap, and
// handles that stop their timer when dropped, also from inside the tick and after the runtime.
#include "rt/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "support/eventually.h"

namespace orvanel::rt {
namespace {

using orvanel::testing::eventually;
using std::chrono::milliseconds;
constexpr auto kTimerPatience = std::chrono::seconds(30);

Runtime make_timer_runtime() {
    auto rt = Runtime::build({.io_threads = 2, .cheap_threads = 2});
    if (!rt) ADD_FAILURE() << rt.error().display();
    return std::move(*rt);
}

// Tick start times (ms from the timer's start) when the bodies take the given times, the
// timer firing exactly at each due time or at once when that has passed.
std::vector<int> simulate(TickSchedule schedule, int first, int period, std::vector<int> bodies) {
    Clock::time_point t0{};
    Clock::time_point due = t0 + milliseconds(first);
    Clock::time_point free = t0;  // when the previous body returned
    std::vector<int> starts;
    for (int body : bodies) {
        Clock::time_point noticed = std::max(due, free);
        starts.push_back(static_cast<int>((noticed - t0) / milliseconds(1)));
        free = noticed + milliseconds(body);
        due = next_tick_due(schedule, milliseconds(period), due, noticed, free);
    }
    return starts;
}

TEST(Timer, NextTickPlacement) {
    struct Case {
        TickSchedule schedule;
        std::vector<int> bodies;
        std::vector<int> starts;
    };
    // First tick after 100 ms, period 100 ms.
    const std::vector<Case> cases = {
        {TickSchedule::Rate, {10, 10, 10}, {100, 200, 300}},
        // A pass that outlasts the period is followed at once by the next, and the one after
        // that comes a full period later: no burst, no skipped slot.
        {TickSchedule::Rate, {150, 10, 10}, {100, 250, 350}},
        {TickSchedule::Rate, {350, 10, 10}, {100, 450, 550}},
        // Late by no more than the tolerance: still on the original grid.
        {TickSchedule::Rate, {104, 10, 10}, {100, 204, 300}},
        {TickSchedule::AfterEnd, {10, 10, 10}, {100, 210, 320}},
        {TickSchedule::AfterEnd, {150, 10, 10}, {100, 350, 460}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simulate(c.schedule, 100, 100, c.bodies), c.starts)
            << (c.schedule == TickSchedule::Rate ? "rate" : "after-end") << " " << c.bodies[0];
}

TEST(Timer, DroppedHandleStopsFiring) {
    Runtime rt = make_timer_runtime();
    auto ticks = std::make_shared<std::atomic<int>>(0);
    Notify third;
    TaskHandle h =
        rt.spawn_interval(milliseconds(0), milliseconds(2), TickSchedule::Rate, Lane::Cheap, [ticks, &third] {
            if (++*ticks == 3) third.notify();
        });
    EXPECT_TRUE(h.active());
    ASSERT_TRUE(third.wait_for(kTimerPatience));
    std::weak_ptr<std::atomic<int>> watch = ticks;
    ticks.reset();
    { TaskHandle dropped = std::move(h); }
    EXPECT_FALSE(h.active());
    // A tick already running may finish; then the captures go and nothing more runs.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(Timer, HandleDroppedInsideItsOwnTick) {
    Runtime rt = make_timer_runtime();
    struct Shared {
        TaskHandle handle;
        std::mutex mu;
        int ticks = 0;
    };
    auto shared = std::make_shared<Shared>();
    Notify stopped;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::unique_lock setup(shared->mu);  // the first tick waits until the handle is stored
    shared->handle = rt.spawn_interval(milliseconds(1), milliseconds(1), TickSchedule::Rate, Lane::Blocking,
                                       [raw = shared.get(), &stopped, captured = std::move(captured)] {
                                           std::lock_guard lock(raw->mu);
                                           if (++raw->ticks == 2) {
                                               raw->handle = TaskHandle();  // stops itself
                                               stopped.notify();
                                           }
                                       });
    setup.unlock();
    ASSERT_TRUE(stopped.wait_for(kTimerPatience));
    // Once the captures are released no tick can run any more.
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
    std::lock_guard lock(shared->mu);
    EXPECT_EQ(shared->ticks, 2);
}

TEST(Timer, TicksOfOneTaskNeverOverlap) {
    // Before the runtime: a tick running as the test ends still reads them until the runtime joins it.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> count{0};
    Notify enough;
    Runtime rt = make_timer_runtime();
    TaskHandle h = rt.spawn_interval(milliseconds(0), milliseconds(1), TickSchedule::Rate, Lane::Blocking, [&] {
        int now = ++inside;
        most.store(std::max(most.load(), now));
        std::this_thread::sleep_for(milliseconds(3));  // longer than the period
        --inside;
        if (++count == 5) enough.notify();
    });
    ASSERT_TRUE(enough.wait_for(kTimerPatience));
    h.stop();
    EXPECT_EQ(most.load(), 1);
}

// A tick that overruns its period on the real clock: the timer goes on ticking, and each tick
// starts only after the one before it has ended (where the next tick falls is the
// NextTickPlacement table's to say).
TEST(Timer, OverrunningTickIsFollowedByTheNextOnlyAfterItEnds) {
    Runtime rt = make_timer_runtime();
    const auto period = milliseconds(2);
    std::mutex mu;
    std::vector<Clock::time_point> starts, ends;
    Notify third;
    TaskHandle h = rt.spawn_interval(period, period, TickSchedule::Rate, Lane::Blocking, [&] {
        std::unique_lock lock(mu);
        const auto started = Clock::now();
        starts.push_back(started);
        bool first = starts.size() == 1;
        lock.unlock();
        // The first pass runs until three periods have gone by: an overrun by construction.
        if (first)
            while (Clock::now() < started + 3 * period) std::this_thread::sleep_for(period / 2);
        lock.lock();
        ends.push_back(Clock::now());
        if (starts.size() == 3) third.notify();
    });
    ASSERT_TRUE(third.wait_for(kTimerPatience)) << "an overrun does not stop the timer";
    h.stop();
    std::lock_guard lock(mu);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_GE(ends[0] - starts[0], 3 * period) << "the first pass did overrun";
    EXPECT_GE(starts[1], ends[0]) << "the tick after the overrun waits for it to end";
    EXPECT_GE(starts[2], ends[1]);
}

TEST(Timer, HandleMayOutliveItsRuntime) {
    TaskHandle h;
    {
        Runtime rt = make_timer_runtime();
        h = rt.spawn_interval(std::chrono::hours(1), std::chrono::hours(1), TickSchedule::Rate, Lane::Cheap, [] {});
        EXPECT_TRUE(h.active());
    }
    EXPECT_FALSE(h.active());
    h.stop();  // touches the timer after its runtime is gone
}

}  // namespace
}  // namespace orvanel::rt

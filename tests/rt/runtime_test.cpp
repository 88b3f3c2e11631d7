// Runtime: io threads that each keep their io_context, lanes, results handed back, exceptions confined to their task,
// cheap work flowing past blocked work, shutdown that starts nothing more, and the stop signals.
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <csignal>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.h"
#include "rt/notify.h"
#include "rt/thread.h"
#include "support/eventually.h"

namespace orvanel::rt {
namespace {

Runtime make_runtime(RuntimeOptions options = {}) {
    auto rt = Runtime::build(options);
    if (!rt) ADD_FAILURE() << rt.error().display();
    return std::move(*rt);
}

constexpr auto kPatience = std::chrono::seconds(30);

TEST(Runtime, TasksRunOnTheirLaneAndHandResultsBack) {
    Runtime rt = make_runtime({.cheap_threads = 2});
    auto cheap = rt.submit(Lane::Cheap, [] { return current_thread_name(); });
    auto blocking = rt.submit(Lane::Blocking, [] { return current_thread_name(); });
    EXPECT_EQ(cheap.get(), "orvanel-cheap");
    EXPECT_EQ(blocking.get(), "orvanel-block");
    EXPECT_EQ(rt.lane_threads(Lane::Cheap), 2u);

    std::promise<int> got;
    ASSERT_TRUE(rt.post(Lane::Blocking, [&got] { got.set_value(42); }));
    EXPECT_EQ(got.get_future().get(), 42);
}

// What lives on one io_context (a connection, its timers) never changes threads: each is run by
// one io thread of its own, and the first is the one io() gives for timers and signals.
TEST(Runtime, EachIoContextRunsOnOneThreadOfItsOwn) {
    Runtime rt = make_runtime({.io_threads = 3, .cheap_threads = 1});
    auto ios = rt.io_contexts();
    ASSERT_EQ(ios.size(), 3u);
    EXPECT_EQ(ios.front(), &rt.io());
    constexpr int kRounds = 200;
    std::vector<std::vector<std::thread::id>> seen(ios.size());
    std::latch done(static_cast<ptrdiff_t>(ios.size() * kRounds));
    // Posted from several threads at once, as workers hand their completions back.
    std::vector<std::jthread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&] {
            for (int r = 0; r < kRounds / 4; ++r)
                for (size_t i = 0; i < ios.size(); ++i)
                    boost::asio::post(*ios[i], [&, i] {
                        seen[i].push_back(std::this_thread::get_id());  // one thread: no race
                        done.count_down();
                    });
        });
    posters.clear();
    done.wait();
    std::set<std::thread::id> threads;
    for (const auto& ids : seen) {
        ASSERT_EQ(ids.size(), size_t(kRounds));
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 1u);
        threads.insert(ids.front());
    }
    EXPECT_EQ(threads.size(), ios.size());
}

TEST(Runtime, ExceptionEndsOnlyItsTask) {
    log::ScopedCapture capture;
    Runtime rt = make_runtime({.cheap_threads = 1});
    auto failed = rt.submit(Lane::Cheap, []() -> int { throw std::runtime_error("bad row"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    rt.post(Lane::Cheap, [] { throw 7; });
    // The lane's only thread survived both.
    EXPECT_EQ(rt.submit(Lane::Cheap, [] { return 1; }).get(), 1);
    auto events = capture.find("task ended by an exception");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].field("error"), "bad row");
    EXPECT_EQ(events[0].field("thread"), "orvanel-cheap");
    EXPECT_EQ(events[1].field("error"), "unknown exception");
}

// 64 tasks block (as in fsync) on the blocking lane; work queued after them on either lane
// still starts at once instead of waiting for them.
TEST(Runtime, CheapWorkFlowsWhileManyTasksBlock) {
    // The latches outlive the runtime: its threads may still be inside release.wait() when the test
    // ends, until the runtime's end joins them.
    std::latch all_blocked(64);
    std::latch release(1);
    Runtime rt = make_runtime({.cheap_threads = 2, .blocking_min_threads = 2, .blocking_max_threads = 128});
    for (int i = 0; i < 64; ++i)
        rt.post(Lane::Blocking, [&] {
            all_blocked.count_down();
            release.wait();
        });
    all_blocked.wait();  // every one of them holds a thread
    auto on_blocking = rt.submit(Lane::Blocking, [] { return 1; });
    auto on_cheap = rt.submit(Lane::Cheap, [] { return 2; });
    EXPECT_EQ(on_blocking.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(on_cheap.wait_for(kPatience), std::future_status::ready);
    EXPECT_GE(rt.lane_threads(Lane::Blocking), 65u);
    release.count_down();
}

// One cheap thread; a blocking lane of one thread that grows to `max` and shrinks again.
Runtime elastic_runtime(size_t max, std::chrono::milliseconds keep_alive) {
    return make_runtime({.cheap_threads = 1,
                         .blocking_min_threads = 1,
                         .blocking_max_threads = max,
                         .blocking_keep_alive = keep_alive});
}

// Posts `tasks` blocking tasks that each hold their thread until `release` opens, and returns
// once `running` of them have started.
void hold_blocking_threads(Runtime& rt, int tasks, int running, std::latch& release, std::atomic<int>& started) {
    for (int i = 0; i < tasks; ++i)
        rt.post(Lane::Blocking, [&] {
            ++started;
            release.wait();
        });
    ASSERT_TRUE(orvanel::testing::eventually([&] { return started.load() >= running; }));
}

TEST(Runtime, BlockingLaneGrowsToItsLimitAndShrinksWhenIdle) {
    Runtime rt = elastic_runtime(3, std::chrono::milliseconds(10));
    std::latch release(1);
    std::atomic<int> started{0};
    hold_blocking_threads(rt, 5, 3, release, started);
    // Threads are added only when a task is posted: the other two stay queued.
    EXPECT_EQ(rt.lane_queued(Lane::Blocking), 2u) << "the other two wait for a free thread";
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(rt.lane_threads(Lane::Blocking), 3u);
    release.count_down();
    EXPECT_TRUE(orvanel::testing::eventually([&] { return rt.lane_threads(Lane::Blocking) == 1u; }))
        << "idle threads above the floor leave";
    EXPECT_EQ(rt.submit(Lane::Blocking, [] { return 3; }).get(), 3);
}

// Work that comes one task at a time goes to the threads that went idle last, so the threads
// a burst added age out while the work goes on (a pool that hands work round its threads
// keeps every one of them alive).
TEST(Runtime, ThreadsABurstAddedAgeOutWhileWorkKeepsComing) {
    Runtime rt = elastic_runtime(6, std::chrono::milliseconds(50));
    std::latch release(1);
    std::atomic<int> started{0};
    hold_blocking_threads(rt, 6, 6, release, started);
    release.count_down();
    // A task finishing and the next one posted may overlap: two threads can take turns.
    EXPECT_TRUE(orvanel::testing::eventually([&] {
        EXPECT_EQ(rt.submit(Lane::Blocking, [] { return 1; }).get(), 1);
        return rt.lane_threads(Lane::Blocking) <= 2u;
    })) << rt.lane_threads(Lane::Blocking)
        << " threads still alive";
}

TEST(Runtime, NoTaskRunsAfterShutdown) {
    Runtime rt = make_runtime({.cheap_threads = 1, .blocking_min_threads = 1, .blocking_max_threads = 1});
    std::latch running(2);
    std::latch release(1);
    std::atomic<int> later_runs{0};
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    for (Lane lane : {Lane::Cheap, Lane::Blocking}) {
        rt.post(lane, [&] {
            running.count_down();
            release.wait();
        });
        for (int i = 0; i < 10; ++i) rt.post(lane, [&later_runs, capture] { ++later_runs; });
    }
    capture.reset();
    auto never = rt.submit(Lane::Cheap, [] { return 1; });
    running.wait();
    auto ticks = std::make_shared<std::atomic<int>>(0);
    TaskHandle timer = rt.spawn_interval(std::chrono::milliseconds(1), std::chrono::milliseconds(1), TickSchedule::Rate,
                                         Lane::Cheap, [ticks] { ++*ticks; });

    std::thread stopper([&] { rt.shutdown(); });
    ASSERT_TRUE(orvanel::testing::eventually([&] { return rt.is_shutting_down(); }));
    EXPECT_FALSE(rt.post(Lane::Cheap, [&later_runs] { ++later_runs; }));
    release.count_down();  // the running tasks finish their step
    stopper.join();

    EXPECT_EQ(later_runs.load(), 0) << "queued tasks were dropped unrun";
    EXPECT_TRUE(watch.expired()) << "and their captures released";
    EXPECT_THROW(never.get(), std::future_error) << "a dropped submit breaks its promise";
    EXPECT_EQ(ticks->load(), 0) << "the timer's ticks were queued behind the blocked lane";
    EXPECT_FALSE(timer.active());
    EXPECT_FALSE(rt.post(Lane::Blocking, [] {}));
    rt.shutdown();  // idempotent
}

// Ctrl-C and a service manager's SIGTERM ask for the same stop.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, ReadiesTheFuture) {
    Runtime rt = make_runtime({.cheap_threads = 1});
    auto future = rt.stop_signal();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    std::raise(GetParam());
    EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Runtime, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// A handler that cannot be installed is an error to report, not a stop.
TEST(Runtime, StopSignalsThatCannotBeWatchedAreAnError) {
    Runtime rt = make_runtime({.cheap_threads = 1});
    rt.shutdown();
    EXPECT_FALSE(rt.watch_stop_signals());
    EXPECT_EQ(rt.stop_signal().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace orvanel::rt

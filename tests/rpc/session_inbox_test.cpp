// SessionInbox: work posted from many threads at once all runs on the strand, none of it is
// left behind by a pass that was already running, and each pass ends with one flush, after the
// tasks it ran.
#include "rpc/session_inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace orvanel::rpc {
namespace {

TEST(SessionInbox, EveryTaskRunsOnTheStrandAndEachPassEndsWithOneFlush) {
    boost::asio::io_context io(1);
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto strand = boost::asio::make_strand(io);
    auto inbox = std::make_shared<SessionInbox>(strand);

    constexpr int kPosters = 4, kEach = 2'000;
    // Touched on the strand only: a task or flush running anywhere else races here (ASan/TSan).
    int ran = 0, flushes = 0, ran_at_last_flush = 0;
    bool off_strand = false;
    // The strand is held busy while the posters post, so everything they post waits for it.
    std::latch posted(kPosters);
    boost::asio::post(strand, [&] {
        inbox->after_pass([&] {
            ++flushes;
            ran_at_last_flush = ran;
        });
        posted.wait();
    });
    auto task = [&] {
        off_strand |= !strand.running_in_this_thread();
        ++ran;
    };
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) inbox->post(task);
            posted.count_down();
        });
    posters.clear();
    auto on_strand = [&](auto fn) {
        std::promise<decltype(fn())> out;
        boost::asio::post(strand, [&] { out.set_value(fn()); });
        return out.get_future().get();
    };
    ASSERT_TRUE(testing::eventually([&] { return on_strand([&] { return ran_at_last_flush; }) == kPosters * kEach; }));
    EXPECT_EQ(on_strand([&] { return flushes; }), 1);  // one pass took all of it

    // Posted after that pass ended: a pass of its own, not left waiting for the next post.
    inbox->post(task);
    ASSERT_TRUE(
        testing::eventually([&] { return on_strand([&] { return ran_at_last_flush; }) == kPosters * kEach + 1; }));
    EXPECT_EQ(on_strand([&] { return flushes; }), 2);
    EXPECT_FALSE(on_strand([&] { return off_strand; }));
    guard.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace orvanel::rpc

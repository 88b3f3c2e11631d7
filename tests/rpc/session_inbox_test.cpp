// SessionInbox: work posted from many threads at once all runs on the strand, none of it is
// left behind by a pass that was already running, and each pass ends with one flush, after the
// tasks it ran, including those that its own tasks queued. A batch on the posting thread holds
// every inbox's pass until it goes.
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

// Runs `fn` on `strand` and waits for its result; the strand runs in order, so a pass posted
// before this call has run by then.
template <typename Fn>
auto on_strand(const boost::asio::strand<boost::asio::io_context::executor_type>& strand, Fn fn) {
    std::promise<decltype(fn())> out;
    boost::asio::post(strand, [&] { out.set_value(fn()); });
    return out.get_future().get();
}

TEST(SessionInbox, ABatchHoldsEveryInboxsPassUntilItGoesThenEachFlushesOnce) {
    boost::asio::io_context io(1);
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    struct Connection {
        boost::asio::strand<boost::asio::io_context::executor_type> strand;
        std::shared_ptr<SessionInbox> inbox;
        int ran = 0, flushes = 0, ran_at_flush = 0;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 2; ++i) {
        auto strand = boost::asio::make_strand(io);
        auto c = std::make_unique<Connection>(Connection{strand, std::make_shared<SessionInbox>(strand)});
        on_strand(strand, [c = c.get()] {
            c->inbox->after_pass([c] {
                ++c->flushes;
                c->ran_at_flush = c->ran;
            });
            return 0;
        });
        connections.push_back(std::move(c));
    }
    constexpr int kEach = 25;
    {
        InboxBatch outer;
        {
            InboxBatch nested;  // its end defers to the outer batch's
            for (int i = 0; i < kEach; ++i)
                for (auto& c : connections) c->inbox->post([c = c.get()] { ++c->ran; });
        }
        for (auto& c : connections)
            EXPECT_EQ(on_strand(c->strand, [&] { return c->ran; }), 0) << "a pass started inside the batch";
    }
    for (auto& c : connections) {
        ASSERT_TRUE(
            testing::eventually([&] { return on_strand(c->strand, [&] { return c->ran_at_flush; }) == kEach; }));
        EXPECT_EQ(on_strand(c->strand, [&] { return c->flushes; }), 1);
    }
    guard.reset();
    io.stop();
    runner.join();
}

TEST(SessionInbox, TasksQueuedByAPassLeaveWithItsFlush) {
    boost::asio::io_context io(1);
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto strand = boost::asio::make_strand(io);
    auto inbox = std::make_shared<SessionInbox>(strand);
    int flushes = 0, ran = 0, ran_at_flush = 0;
    on_strand(strand, [&] {
        inbox->after_pass([&] {
            ++flushes;
            ran_at_flush = ran;
        });
        return 0;
    });
    // A producer run in the pass wakes its stream, whose task queues on the same inbox.
    inbox->post([&] {
        ++ran;
        inbox->post([&] { ++ran; });
    });
    ASSERT_TRUE(testing::eventually([&] { return on_strand(strand, [&] { return ran_at_flush; }) == 2; }));
    EXPECT_EQ(on_strand(strand, [&] { return flushes; }), 1);
    guard.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace orvanel::rpc

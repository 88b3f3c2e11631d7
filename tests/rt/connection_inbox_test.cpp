// ConnectionInbox: work posted from many threads at once all runs on the strand, none of it is
// left behind by a pass that was already running, and each pass ends with one flush, after the
// tasks it ran, including those that its own tasks queued. A batch on the posting thread holds
// every inbox's pass until it goes.
#include "rt/connection_inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace orvanel::rt {
namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Runs `fn` on `strand` and waits for its result; the strand runs in order, so a pass posted
// before this call has run by then.
template <typename Fn>
auto on_strand(const Strand& strand, Fn fn) {
    std::promise<decltype(fn())> out;
    boost::asio::post(strand, [&] { out.set_value(fn()); });
    return out.get_future().get();
}

// One io thread for the test's connections.
class ConnectionInboxTest : public ::testing::Test {
protected:
    // A connection's inbox with its flush counted. Its counters are touched on its strand only:
    // a task or flush running anywhere else races there (ASan/TSan).
    struct Connection {
        explicit Connection(boost::asio::io_context& io)
            : strand(boost::asio::make_strand(io)), inbox(std::make_shared<ConnectionInbox>(strand)) {}
        int read(const int& counter) const {
            return on_strand(strand, [&] { return counter; });
        }
        Strand strand;
        std::shared_ptr<ConnectionInbox> inbox;
        int ran = 0, flushes = 0, ran_at_last_flush = 0;
    };

    void TearDown() override {
        guard_.reset();
        io_.stop();
        runner_.join();
    }

    // A connection whose flush is counted from its first pass on; `first` runs on its strand
    // before that, and may hold the strand busy.
    std::unique_ptr<Connection> connect(std::function<void()> first = [] {}) {
        auto c = std::make_unique<Connection>(io_);
        boost::asio::post(c->strand, [c = c.get(), first] {
            c->inbox->after_pass([c] {
                ++c->flushes;
                c->ran_at_last_flush = c->ran;
            });
            first();
        });
        return c;
    }

    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
    std::thread runner_{[this] { io_.run(); }};
};

TEST_F(ConnectionInboxTest, EveryTaskRunsOnTheStrandAndEachPassEndsWithOneFlush) {
    constexpr int kPosters = 4, kEach = 2'000;
    // The strand is held busy while the posters post, so everything they post waits for it.
    std::latch posted(kPosters);
    auto c = connect([&] { posted.wait(); });
    bool off_strand = false;
    auto task = [&] {
        off_strand |= !c->strand.running_in_this_thread();
        ++c->ran;
    };
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) c->inbox->post(task);
            posted.count_down();
        });
    posters.clear();
    ASSERT_TRUE(testing::eventually([&] { return c->read(c->ran_at_last_flush) == kPosters * kEach; }));
    EXPECT_EQ(c->read(c->flushes), 1);  // one pass took all of it

    // Posted after that pass ended: a pass of its own, not left waiting for the next post.
    c->inbox->post(task);
    ASSERT_TRUE(testing::eventually([&] { return c->read(c->ran_at_last_flush) == kPosters * kEach + 1; }));
    EXPECT_EQ(c->read(c->flushes), 2);
    EXPECT_FALSE(on_strand(c->strand, [&] { return off_strand; }));
}

TEST_F(ConnectionInboxTest, ABatchHoldsEveryInboxsPassUntilItGoesThenEachFlushesOnce) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 2; ++i) connections.push_back(connect());
    constexpr int kEach = 25;
    {
        InboxBatch outer;
        {
            InboxBatch nested;  // its end defers to the outer batch's
            for (int i = 0; i < kEach; ++i)
                for (auto& c : connections) c->inbox->post([c = c.get()] { ++c->ran; });
        }
        for (auto& c : connections) EXPECT_EQ(c->read(c->ran), 0) << "a pass started inside the batch";
    }
    for (auto& c : connections) {
        ASSERT_TRUE(testing::eventually([&] { return c->read(c->ran_at_last_flush) == kEach; }));
        EXPECT_EQ(c->read(c->flushes), 1);
    }
}

TEST_F(ConnectionInboxTest, TasksQueuedByAPassLeaveWithItsFlush) {
    auto c = connect();
    // A producer run in the pass wakes its stream, whose task queues on the same inbox.
    c->inbox->post([c = c.get()] {
        ++c->ran;
        c->inbox->post([c] { ++c->ran; });
    });
    ASSERT_TRUE(testing::eventually([&] { return c->read(c->ran_at_last_flush) == 2; }));
    EXPECT_EQ(c->read(c->flushes), 1);
}

}  // namespace
}  // namespace orvanel::rt

// Notify: one stored permit, waiters in arrival order (threads and callbacks alike), timeouts
// and withdrawn callbacks.
#include "rt/notify.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace orvanel::rt {
namespace {

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
    Notify n;
    EXPECT_FALSE(n.try_take());
    n.notify();
    n.notify();
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take()) << "permits do not add up";
    n.notify();
    int runs = 0;
    EXPECT_EQ(n.on_notify([&] { ++runs; }), 0u);
    EXPECT_EQ(runs, 1) << "a stored permit runs the callback at once";
    EXPECT_TRUE(n.wait_for(std::chrono::milliseconds(0)) == false);
}

TEST(Notify, WakesWaitersInArrivalOrder) {
    Notify n;
    std::string order;
    n.on_notify([&] { order += "a"; });
    auto second = n.on_notify([&] { order += "b"; });
    n.on_notify([&] { order += "c"; });
    EXPECT_TRUE(n.cancel(second));
    EXPECT_FALSE(n.cancel(second));
    n.notify();
    EXPECT_EQ(order, "a");
    n.notify();
    EXPECT_EQ(order, "ac");
    EXPECT_FALSE(n.try_take()) << "each notify went to a waiter";
}

TEST(Notify, BlockedThreadTakesTheNotification) {
    Notify n;
    auto waiter = std::async(std::launch::async, [&] { return n.wait_for(std::chrono::seconds(30)); });
    // Whether the waiter is already parked or not, it gets this notification (as a permit if
    // it had not arrived yet).
    n.notify();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(n.try_take());
}

TEST(Notify, WaitForTimesOutAndLeavesNoWaiterBehind) {
    Notify n;
    EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(10)));
    n.notify();  // must become a permit, not go to the departed waiter
    EXPECT_TRUE(n.try_take());
}

}  // namespace
}  // namespace orvanel::rt

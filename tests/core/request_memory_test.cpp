// The request memory budget: holds take and give back their bytes, nothing passes the limit,
// also when many threads take at once.
#include "core/request_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanel {
namespace {

TEST(RequestMemory, HoldsTakeGrowShrinkAndGiveBackTheirBytes) {
    RequestMemory budget(100);
    auto a = budget.take(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(41));  // refused whole: nothing of it is taken
    EXPECT_EQ(budget.in_use(), 60u);
    {
        auto b = budget.empty();
        EXPECT_TRUE(b.grow(40));
        EXPECT_FALSE(b.grow(1));
        EXPECT_EQ(b.bytes(), 40u);
        EXPECT_EQ(budget.in_use(), 100u);
        a->shrink_to(10);
        EXPECT_EQ(budget.in_use(), 50u);
        RequestMemory::Hold moved = std::move(b);
        EXPECT_EQ(budget.in_use(), 50u);
    }
    EXPECT_EQ(budget.in_use(), 10u);
    a->shrink_to(20);  // shrinking never grows
    EXPECT_EQ(a->bytes(), 10u);
    a.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_FALSE(RequestMemory::Hold().grow(1));  // a default hold belongs to no budget
}

TEST(RequestMemory, ConcurrentHoldsNeverPassTheLimit) {
    RequestMemory budget(1000);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                auto hold = budget.take(100 + 37 * ((i + t) % 7));
                if (hold && budget.in_use() > budget.limit()) passed = true;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(passed);
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(RequestMemory, TheRefusalNamesTheCallAndTheBudget) {
    EXPECT_EQ(request_memory_full_text("TombstoneAtBatch", kRequestMemoryBudget),
              "TombstoneAtBatch: server request memory budget full (536870912 bytes); retry later");
}

}  // namespace
}  // namespace orvanel

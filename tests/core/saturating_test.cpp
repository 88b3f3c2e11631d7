/*
 * Checks that saturating add, subtract and multiply return the exact result when it fits the type,
 * and otherwise the limit on the side it ran past.
 */
#include "core/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvanel {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Saturating, StopsAtTheBoundTheResultRunsPast) {
    EXPECT_EQ(saturating_sub<int64_t>(kMin, 1), kMin);
    EXPECT_EQ(saturating_sub<int64_t>(0, kMin), kMax);  // a negative subtrahend runs upwards
    EXPECT_EQ(saturating_sub<int64_t>(100, 40), 60);
    EXPECT_EQ(saturating_add<uint64_t>(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_add<uint32_t>(UINT32_MAX, 0), UINT32_MAX);
    EXPECT_EQ(saturating_add<int64_t>(kMin, -1), kMin);
    EXPECT_EQ(saturating_mul<int64_t>(kMax / 2, 3), kMax);
    // kMax / 2 times 3 is about one and a half times kMax, so negating the factor carries the
    // product below kMin.
    EXPECT_EQ(saturating_mul<int64_t>(kMax / 2, -3), kMin);
    EXPECT_EQ(saturating_mul<int64_t>(15, 86400), 1296000);
}

}  // namespace
}  // namespace orvanel

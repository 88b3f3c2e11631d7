#include "core/growing_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvanel {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

std::vector<uint8_t> held(const GrowingBytes& b) {
    return {b.data(), b.data() + b.size()};
}

// Pieces that cross the heap-to-mapping step and several remaps, as a large message's DATA
// frames arrive: every byte kept in order, the capacity exactly what was reserved.
TEST(GrowingBytes, KeepsItsBytesAcrossEveryGrowth) {
    GrowingBytes b;
    std::vector<uint8_t> expected;
    const size_t steps[] = {100, 16 << 10, 48 << 10, 1, 200 << 10, 3 << 20, 5};
    uint8_t seed = 1;
    for (size_t n : steps) {
        const auto piece = pattern(n, seed++);
        b.reserve(b.size() + n + 3);  // an odd capacity: never rounded up where the owner sees it
        EXPECT_EQ(b.capacity(), b.size() + n + 3);
        b.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        ASSERT_EQ(held(b), expected) << "after a piece of " << n;
    }
    b.reserve(1);  // never shrinks
    EXPECT_EQ(held(b), expected);

    b.erase_front(expected.size() - 10);
    EXPECT_EQ(held(b), std::vector<uint8_t>(expected.end() - 10, expected.end()));

    GrowingBytes moved = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(held(moved), std::vector<uint8_t>(expected.end() - 10, expected.end()));
    moved.release();
    EXPECT_EQ(moved.capacity(), 0u);
    moved.append(pattern(5, 9));  // usable again after its release
    EXPECT_EQ(held(moved), pattern(5, 9));
}

}  // namespace
}  // namespace orvanel

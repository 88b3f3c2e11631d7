#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/huge_page_allocator.h"
#include "core/sanitizers.h"

namespace orvanel {
namespace {

// Blocks from a byte to several huge pages, around the sizes where they start on huge pages and
// take their last one whole, as containers take them: each holds its bytes through growth and
// copies. Outside sanitizer builds one of 2 MiB or more starts on a huge page, the server's
// operator new being the one linked.
TEST(LargeBlocks, HoldTheirBytesAcrossHugePageSizes) {
    const size_t sizes[] = {1,
                            4096,
                            (size_t{1} << 20) + 1,
                            kHugePage - 1,
                            kHugePage,
                            kHugePage + 1,
                            2 * kHugePage - kHugeTailSlack - 1,
                            2 * kHugePage - kHugeTailSlack,
                            (size_t{4} << 20) - 1024,
                            (size_t{6} << 20) + 3};
    for (size_t n : sizes) {
        std::vector<uint8_t> v(n);
        uint32_t x = static_cast<uint32_t>(n) | 1;
        for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
#ifndef ORVANEL_SANITIZED_HEAP
        if (n >= kHugePage) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePage, 0u) << n;
        }
#endif
        const std::vector<uint8_t> copy = v;
        v.resize(n + n / 2 + 1, 0xa5);  // moved into a block of its own
        ASSERT_EQ(copy.size(), n);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), v.begin())) << n;
        EXPECT_EQ(v.back(), 0xa5) << n;
        auto* raw = new uint8_t[n];
        std::copy(copy.begin(), copy.end(), raw);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), raw)) << n;
        delete[] raw;
    }
}

}  // namespace
}  // namespace orvanel

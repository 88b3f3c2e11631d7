#include "page/page_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvanel::page {
namespace {

constexpr size_t kSlot = PageBuffers::kSlotBytes;

// Pages taken past what the blocks may hold, freed in an order that leaves holes in every block,
// and taken again: no two pages share a byte (each keeps its own pattern), a slot taken again
// zeroed reads as zeros, the blocks never pass the cache's bound, and all are freed with their
// last page. Pages of another size come from the heap.
TEST(PageBuffers, SlotsAreExclusiveBoundedAndReused) {
    PageBuffers buffers;
    buffers.add_pages(40);  // two blocks at most
    struct Page {
        uint8_t* bytes;
        uint8_t mark;
    };
    std::vector<Page> pages;
    auto take = [&](bool zeroed) {
        const auto mark = static_cast<uint8_t>(pages.size() * 7 + 1);
        uint8_t* bytes = buffers.take(kSlot, zeroed);
        if (zeroed) {
            EXPECT_TRUE(std::all_of(bytes, bytes + kSlot, [](uint8_t b) { return b == 0; }));
        }
        std::memset(bytes, mark, kSlot);
        pages.push_back({bytes, mark});
    };
    auto intact = [&] {
        for (const Page& p : pages)
            ASSERT_TRUE(std::all_of(p.bytes, p.bytes + kSlot, [&](uint8_t b) { return b == p.mark; }));
    };
    for (int i = 0; i < 100; ++i) take(i % 2 == 0);
    EXPECT_EQ(buffers.blocks(), 2u);
    intact();
    for (size_t i = 0; i < pages.size();) {  // every third page, from the front and the back
        if (i % 3 == 0) {
            buffers.give(pages[i].bytes);
            pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(i));
        }
        ++i;
    }
    for (int i = 0; i < 40; ++i) take(true);
    EXPECT_LE(buffers.blocks(), 2u);
    intact();

    uint8_t* other = buffers.take(4096, true);
    EXPECT_TRUE(std::all_of(other, other + 4096, [](uint8_t b) { return b == 0; }));
    buffers.give(other);

    for (const Page& p : pages) buffers.give(p.bytes);
    EXPECT_EQ(buffers.blocks(), 0u);

    // A cache gone takes its room with it: pages come from the heap.
    buffers.remove_pages(40);
    uint8_t* unbounded = buffers.take(kSlot, true);
    EXPECT_EQ(buffers.blocks(), 0u);
    buffers.give(unbounded);
}

}  // namespace
}  // namespace orvanel::page

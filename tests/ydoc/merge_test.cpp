// Merging updates: gaps, overlaps cut at the first writer's end, delete-set union, edge inputs.
#include "ydoc/merge.h"

#include <gtest/gtest.h>

#include "v1_fixtures.h"

namespace orvanel::ydoc {
namespace {

using namespace test;

std::vector<uint8_t> merged(const std::vector<std::vector<uint8_t>>& updates) {
    std::vector<UpdateView> views;
    for (const auto& u : updates) {
        auto v = decode_update(u);
        EXPECT_TRUE(v) << v.error().text();
        views.push_back(std::move(*v));
    }
    return merge_updates(views);
}

TEST(Merge, EdgeInputs) {
    EXPECT_EQ(merged({}), (std::vector<uint8_t>{0, 0}));
    std::vector<uint8_t> one = no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 2));
    std::vector<uint8_t> with_tail = one;
    with_tail.push_back(0xff);
    EXPECT_EQ(merged({with_tail}), one);  // a lone update comes back as it was, less trailing bytes
}

TEST(Merge, StructsByClientWithGapsAndOverlaps) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> updates;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"a gap becomes a skip",
         {no_deletes(gc(section(Bytes{}.u(1), 1, 5, 4), 1)), no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 2))},
         no_deletes(gc(skip(gc(section(Bytes{}.u(1), 3, 5, 0), 2), 2), 1))},
        {"overlapping GCs join",
         {no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 3)), no_deletes(gc(section(Bytes{}.u(1), 1, 5, 1), 4))},
         no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 5))},
        // The reference's comparator orders these two inconsistently; here the earlier update wins.
        {"a GC and an item at one id",
         {no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 3)),
          no_deletes(root_text(section(Bytes{}.u(1), 1, 5, 0), "abcd"))},
         no_deletes(text_after(gc(section(Bytes{}.u(1), 2, 5, 0), 3), 5, 2, "d"))},
        {"higher clients first",
         {no_deletes(gc(section(Bytes{}.u(1), 1, 3, 0), 1)), no_deletes(gc(section(Bytes{}.u(1), 1, 8, 0), 1))},
         no_deletes(gc(section(gc(section(Bytes{}.u(2), 1, 8, 0), 1), 1, 3, 0), 1))},
        // The first writer keeps x + U+FFFD; the later item is cut inside U+1F600, whose second
        // half becomes U+FFFD, and it now follows its own preceding unit.
        {"an overlap cut inside a surrogate pair",
         {no_deletes(root_text(section(Bytes{}.u(1), 1, 5, 0), "x\xef\xbf\xbd")),
          no_deletes(root_text(section(Bytes{}.u(1), 1, 5, 0), "x\xf0\x9f\x98\x80y"))},
         no_deletes(text_after(root_text(section(Bytes{}.u(1), 2, 5, 0), "x\xef\xbf\xbd"), 5, 1, "\xef\xbf\xbdy"))},
        {"an Any list cut at an element",
         {no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 1)),
          no_deletes(section(Bytes{}.u(1), 1, 5, 0).raw({8, 1, 1, 'a'}).u(3).raw({120, 119, 1, 'z', 126}))},
         no_deletes(gc(section(Bytes{}.u(1), 2, 5, 0), 1).raw({0x88}).u(5).u(0).u(2).raw({119, 1, 'z', 126}))},
    };
    for (const auto& c : cases) EXPECT_EQ(merged(c.updates), c.want) << c.name;
}

TEST(Merge, DeleteSetsAreUnionedSortedAndJoined) {
    std::vector<uint8_t> a = Bytes{}.u(0).u(1).u(5).u(2).u(5).u(1).u(0).u(2);
    std::vector<uint8_t> b = Bytes{}.u(0).u(3).u(5).u(1).u(2).u(1).u(9).u(1).u(1).u(1).u(4).u(0);
    std::vector<uint8_t> want = Bytes{}.u(0).u(2).u(9).u(1).u(1).u(1).u(5).u(2).u(0).u(3).u(5).u(1);
    EXPECT_EQ(merged({a, b}), want);
}

}  // namespace
}  // namespace orvanel::ydoc

// Intent registry: numbering and the overlap-class table.
#include "episode/intents.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvanel::episode {
namespace {

using C = ConflictClass;

TEST(IntentRegistry, NumbersFromOneOrFromTheGivenStart) {
    IntentRegistry reg;
    EXPECT_EQ(reg.register_intent("a", 2, {1}), std::make_pair(uint64_t{1}, C::A));
    EXPECT_EQ(reg.register_intent("a", 2, {2}), std::make_pair(uint64_t{2}, C::A));
    IntentRegistry resumed(41);
    EXPECT_EQ(resumed.register_intent("a", 2, {1}).first, 41u);
}

TEST(IntentRegistry, OverlapTable) {
    struct Case {
        uint8_t first, second;
        C expected;
    } cases[] = {
        {2, 2, C::B}, {3, 3, C::C}, {3, 5, C::B}, {5, 5, C::C}, {1, 4, C::C},
        {4, 1, C::C}, {4, 4, C::C}, {9, 9, C::B}, {8, 3, C::B},
    };
    for (const auto& c : cases) {
        IntentRegistry reg;
        EXPECT_EQ(reg.register_intent("x", c.first, {7}).second, C::A);
        EXPECT_EQ(reg.classify_overlap(c.second, std::vector<uint64_t>{7}), c.expected) << int(c.first) << "," << int(c.second);
        EXPECT_EQ(reg.register_intent("y", c.second, {8, 7}).second, c.expected);
    }
    // Any one conflicting intent among several decides.
    IntentRegistry reg;
    reg.register_intent("x", 1, {1});
    reg.register_intent("x", 4, {2});
    EXPECT_EQ(reg.classify_overlap(2, std::vector<uint64_t>{1}), C::B);
    EXPECT_EQ(reg.classify_overlap(2, std::vector<uint64_t>{1, 2}), C::C);
}

TEST(IntentRegistry, EmptyNodeListsAndRemoval) {
    IntentRegistry reg;
    EXPECT_EQ(reg.register_intent("x", 4, {}).second, C::A);
    EXPECT_EQ(reg.register_intent("x", 4, {}).second, C::A);  // never found by later ones

    auto [id, cls] = reg.register_intent("x", 3, {1, 2, 1});
    EXPECT_EQ(reg.intents_on(1), (std::vector<uint64_t>{id, id}));
    EXPECT_EQ(reg.classify_overlap(3, std::vector<uint64_t>{1}), C::C);
    reg.remove(id);
    EXPECT_TRUE(reg.intents_on(1).empty());
    EXPECT_TRUE(reg.intents_on(2).empty());
    EXPECT_EQ(reg.classify_overlap(3, std::vector<uint64_t>{1}), C::A);
    const size_t before = reg.size();
    reg.remove(id);
    reg.remove(12345);
    EXPECT_EQ(reg.size(), before);
}

TEST(IntentRegistry, ConcurrentRegistrationsGetDistinctIds) {
    IntentRegistry reg;
    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) ids[t].push_back(reg.register_intent("a", 2, {uint64_t(i % 5)}).first);
            for (int i = 0; i < 100; ++i) reg.remove(ids[t][i]);
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back(), 800u);
    EXPECT_EQ(reg.size(), 400u);
}

}  // namespace
}  // namespace orvanel::episode

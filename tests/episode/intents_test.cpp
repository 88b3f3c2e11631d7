// Intent registry: numbering, the overlap-class table, classes against the rule that looks at
// every intent on the nodes (random histories) and the memory a kept intent costs.
#include "episode/intents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "core/allocator.h"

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
        EXPECT_EQ(reg.classify_overlap(c.second, std::vector<uint64_t>{7}), c.expected)
            << int(c.first) << "," << int(c.second);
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
    EXPECT_EQ(reg.filings_on(1), 2u);
    EXPECT_EQ(reg.classify_overlap(3, std::vector<uint64_t>{1}), C::C);
    reg.remove(id);
    EXPECT_EQ(reg.filings_on(1), 0u);
    EXPECT_EQ(reg.filings_on(2), 0u);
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

// Two registrations on one node released together: whichever is filed first, the other is
// classified against it, so exactly one of them gets A and the other the class of its kind
// after the first one's. Each lists many nodes, so that each classification runs long enough
// to overlap the other.
TEST(IntentRegistry, SimultaneousRegistrationsOnOneNodeSeeEachOther) {
    struct Pair {
        IntentKind a, b;
    } pairs[] = {{4, 1}, {1, 4}, {3, 3}, {5, 5}, {2, 2}, {3, 5}};
    constexpr int kRounds = 400;
    std::vector<uint64_t> nodes(256);
    std::iota(nodes.begin(), nodes.end(), 1);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(::testing::Message() << "kinds " << int(p.a) << "," << int(p.b));
        const C a_second = [&] {
            IntentRegistry reg;
            reg.register_intent("b", p.b, nodes);
            return reg.register_intent("a", p.a, nodes).second;
        }();
        const C b_second = [&] {
            IntentRegistry reg;
            reg.register_intent("a", p.a, nodes);
            return reg.register_intent("b", p.b, nodes).second;
        }();
        std::vector<std::unique_ptr<IntentRegistry>> regs;
        for (int r = 0; r < kRounds; ++r) regs.push_back(std::make_unique<IntentRegistry>());
        std::vector<C> got_a(kRounds), got_b(kRounds);
        std::barrier start(2);
        std::thread other([&] {
            for (int r = 0; r < kRounds; ++r) {
                start.arrive_and_wait();
                got_b[r] = regs[r]->register_intent("b", p.b, nodes).second;
            }
        });
        for (int r = 0; r < kRounds; ++r) {
            start.arrive_and_wait();
            got_a[r] = regs[r]->register_intent("a", p.a, nodes).second;
        }
        other.join();
        int unseen = 0;
        for (int r = 0; r < kRounds; ++r) {
            const bool a_first = got_a[r] == C::A && got_b[r] == b_second;
            const bool b_first = got_b[r] == C::A && got_a[r] == a_second;
            unseen += a_first || b_first ? 0 : 1;
        }
        EXPECT_EQ(unseen, 0) << "of " << kRounds << " rounds";
    }
}

// The rule as first written: collect the distinct intents filed under any of the nodes, then
// look at the kind of each.
struct EveryIntent {
    std::map<uint64_t, std::vector<uint64_t>> by_node;
    std::map<uint64_t, std::pair<IntentKind, std::vector<uint64_t>>> intents;

    C classify(IntentKind kind, const std::vector<uint64_t>& nodes) const {
        std::set<uint64_t> others;
        for (uint64_t n : nodes)
            if (auto it = by_node.find(n); it != by_node.end()) others.insert(it->second.begin(), it->second.end());
        if (others.empty()) return C::A;
        if (kind == 4) return C::C;
        for (uint64_t id : others) {
            const IntentKind other = intents.at(id).first;
            if (other == 4 || (other == 3 && kind == 3) || (other == 5 && kind == 5)) return C::C;
        }
        return C::B;
    }
    void add(uint64_t id, IntentKind kind, const std::vector<uint64_t>& nodes) {
        for (uint64_t n : nodes) by_node[n].push_back(id);
        intents[id] = {kind, nodes};
    }
    void remove(uint64_t id) {
        auto it = intents.find(id);
        if (it == intents.end()) return;
        for (uint64_t n : it->second.second) {
            std::erase(by_node[n], id);
            if (by_node[n].empty()) by_node.erase(n);
        }
        intents.erase(it);
    }
};

// Random registrations (any kind, node lists with repeats or none) and removals, some of ids
// already removed or never issued: every class, and every answer of classify_overlap between
// steps, is the one the first rule gives.
TEST(IntentRegistry, ClassesMatchTheRuleOverEveryIntentOnRandomHistories) {
    std::mt19937_64 rng(99);
    for (const uint64_t universe : {3u, 8u, 30u}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(::testing::Message() << "universe " << universe << " round " << round);
            IntentRegistry reg;
            EveryIntent ref;
            std::vector<uint64_t> issued;
            for (int step = 0; step < 600; ++step) {
                std::vector<uint64_t> nodes(rng() % 4);
                for (auto& n : nodes) n = rng() % universe;
                const auto kind = static_cast<IntentKind>(1 + rng() % 9);
                if (rng() % 3 == 0 && !issued.empty()) {
                    const uint64_t id = rng() % 5 == 0 ? 1'000'000 : issued[rng() % issued.size()];
                    reg.remove(id);
                    ref.remove(id);
                } else {
                    const auto [id, cls] = reg.register_intent("a", kind, nodes);
                    ASSERT_EQ(cls, ref.classify(kind, nodes)) << "step " << step;
                    ref.add(id, kind, nodes);
                    issued.push_back(id);
                }
                ASSERT_EQ(reg.classify_overlap(kind, nodes), ref.classify(kind, nodes)) << "step " << step;
            }
            EXPECT_EQ(reg.size(), ref.intents.size());
        }
    }
}

// Intents on one hot node cost the same each, however many there are.
TEST(IntentRegistry, AKeptIntentStaysWithinItsBudget) {
    constexpr uint64_t kIntents = 100'000;
    IntentRegistry reg;
    const size_t before = allocator::bytes_in_use();
    for (uint64_t i = 0; i < kIntents; ++i) reg.register_intent("agent-7", static_cast<IntentKind>(1 + i % 9), {42});
    const size_t grown = allocator::bytes_in_use() - before;
    std::cout << "[ report ] " << grown / kIntents << " bytes per intent\n";
    EXPECT_LE(grown, kIntents * kKeptIntentBytes);
    EXPECT_EQ(reg.filings_on(42), kIntents);
}

}  // namespace
}  // namespace orvanel::episode

// Node-state roll-up: rings, dominant kind, contention, partners and co-change answers; the
// per-event filing against the node-by-node rule on random histories, and its memory.
#include "coord/node_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>

#include "core/allocator.h"

namespace orvanel::coord {
namespace {

using namespace std::chrono_literals;
using C = ConflictClass;

std::vector<uint64_t> partner_rids(const NodeState& st) {
    std::vector<uint64_t> out;
    for (const auto& p : st.partners) out.push_back(p.rid);
    return out;
}

TEST(NodeStateRollup, UnknownNode) {
    NodeStateRollup r(1'000'000);
    EXPECT_TRUE(r.co_change_context(5, 10, std::nullopt, 0.0f).empty());
    EXPECT_EQ(r.recent_event_count(5), 0u);
    EXPECT_EQ(r.node_state(5), nullptr);
    EXPECT_EQ(r.capacity(), 1'000'000u);
}

TEST(NodeStateRollup, RingsKeepTheNewest32) {
    NodeStateRollup r(10);
    for (uint32_t e = 1; e <= 33; ++e) r.record(e, e == 1 ? 4 : 2, e == 1 ? C::C : C::A, std::vector<uint64_t>{7}, e);
    auto st = *r.activity(7);
    EXPECT_EQ(r.recent_event_count(7), 32u);
    EXPECT_EQ(st.recent_events[0], 2u);
    EXPECT_EQ(st.recent_events.newest(), 33u);
    EXPECT_EQ(st.recent_kinds[0], 2);  // the first event's kind 4 is gone
    EXPECT_EQ(st.contention, 0.0f);    // and so is its class C
    EXPECT_EQ(st.dominant_kind, 2);
    EXPECT_TRUE(st.partners.empty());  // single-node events make no partners

    r.record(99, 1, C::A, std::vector<uint64_t>{}, 0);  // no nodes: nothing changes
    EXPECT_EQ(r.recent_event_count(7), 32u);
}

TEST(NodeStateRollup, DominantKind) {
    struct Case {
        std::vector<uint8_t> kinds;  // oldest first
        uint8_t expected;
    } cases[] = {
        {{3, 5, 5, 3}, 3},                     // tie: the newest kind has the maximum
        {{5, 3, 3, 5}, 5}, {{3, 5, 5, 1}, 5},  // newest not tied: largest count
        {{5, 3, 1}, 1},                        // all tied, newest among them
        {{5, 3, 3, 1}, 3}, {{8, 8, 2}, 8},     // kinds 8 and 9 count like the others
        {{9, 2, 9, 2}, 2}, {{2, 9}, 9},       {{9, 9, 9, 8, 8}, 9}, {{0, 0}, 2},  // no kind of 1 to 9
    };
    for (const auto& c : cases) EXPECT_EQ(dominant_kind_of(c.kinds), c.expected);

    NodeStateRollup r(1);
    for (uint8_t k : {9, 8, 9}) r.record(1, k, C::A, std::vector<uint64_t>{1}, 0);
    EXPECT_EQ(r.activity(1)->dominant_kind, 9);
}

TEST(NodeStateRollup, Contention) {
    NodeStateRollup r(1);
    for (C c : {C::A, C::B, C::C, C::None}) r.record(1, 2, c, std::vector<uint64_t>{1}, 0);
    EXPECT_EQ(r.activity(1)->contention, 0.5f);
}

TEST(NodeStateRollup, RepeatedNodesCountTwice) {
    NodeStateRollup r(1);
    r.record(1, 2, C::A, std::vector<uint64_t>{10, 20, 20}, 5);
    auto a = *r.activity(10);
    auto b = *r.activity(20);
    ASSERT_EQ(a.partners.size(), 1u);
    EXPECT_EQ(a.partners[0], (CoChangePartner{20, 2, 5}));
    ASSERT_EQ(b.partners.size(), 1u);
    EXPECT_EQ(b.partners[0], (CoChangePartner{10, 2, 5}));
    EXPECT_EQ(b.recent_events.size(), 2u);
}

TEST(NodeStateRollup, PartnerListKeepsItsFirstEight) {
    NodeStateRollup r(1);
    for (uint64_t p = 1; p <= 10; ++p) r.record(uint32_t(p), 2, C::A, std::vector<uint64_t>{100, p}, int64_t(p));
    EXPECT_EQ(partner_rids(*r.activity(100)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    r.record(11, 2, C::A, std::vector<uint64_t>{100, 11}, 11);
    EXPECT_EQ(partner_rids(*r.activity(100)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    r.record(12, 2, C::A, std::vector<uint64_t>{100, 6}, 3);
    auto st = *r.activity(100);
    EXPECT_EQ(partner_rids(st), (std::vector<uint64_t>{6, 1, 2, 3, 4, 5, 7, 8}));
    EXPECT_EQ(st.partners[0], (CoChangePartner{6, 2, 6}));  // last time keeps the later value
}

TEST(NodeStateRollup, CoChangeContext) {
    NodeStateRollup r(1);
    r.record(1, 2, C::A, std::vector<uint64_t>{1, 2}, 100'000'000);
    r.record(2, 2, C::A, std::vector<uint64_t>{1, 2}, 100'000'000);
    r.record(3, 2, C::A, std::vector<uint64_t>{1, 3}, 85'000'000);
    r.record(4, 2, C::A, std::vector<uint64_t>{1, 4}, 95'000'000);

    auto rows = r.co_change_context(1, 10, std::nullopt, 0.0f);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (CoChangeRow{2, 2, 100'000'000, 2, 4}));
    EXPECT_EQ(rows[1].rid, 3u);
    EXPECT_EQ(rows[2].newest_event, 4u);

    EXPECT_EQ(r.co_change_context(1, 10, std::nullopt, 2.0f).size(), 1u);
    EXPECT_EQ(r.co_change_context(1, 10, std::nullopt, NAN).size(), 0u);
    auto top = r.co_change_context(1, 1, std::nullopt, 0.0f);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].rid, 2u);
    EXPECT_TRUE(r.co_change_context(1, 0, std::nullopt, 0.0f).empty());

    // The window counts back from the newest co-change, not from now.
    auto windowed = r.co_change_context(1, 10, 10s, 0.0f);
    ASSERT_EQ(windowed.size(), 2u);
    EXPECT_EQ(windowed[0].rid, 2u);
    EXPECT_EQ(windowed[1].rid, 4u);
    EXPECT_EQ(r.co_change_context(1, 10, 10s + 999ns, 0.0f).size(), 2u);  // whole microseconds
    EXPECT_EQ(r.co_change_context(1, 10, std::chrono::nanoseconds(INT64_MAX), 0.0f).size(), 3u);
    EXPECT_EQ(r.recent_event_count(1), 4u);
}

// The rule as first written: every listing of a node searches the partner list for every other
// listing, then sorts the list stably by count and cuts it to 8.
struct NodeByNode {
    struct Entry {
        std::vector<uint32_t> events;
        std::vector<uint8_t> kinds, classes;
        std::vector<CoChangePartner> partners;
    };
    std::map<uint64_t, Entry> nodes;

    void record(uint32_t event, uint8_t kind, C cls, const std::vector<uint64_t>& listed, int64_t t) {
        // Each listed node once, in the order of its first listing, with the times it is listed:
        // a partner listed k times counts k at once (events list a few nodes many times over).
        std::vector<std::pair<uint64_t, uint32_t>> times_listed;
        std::map<uint64_t, size_t> at;
        for (uint64_t p : listed) {
            auto [it, first] = at.try_emplace(p, times_listed.size());
            if (first) times_listed.emplace_back(p, 0);
            ++times_listed[it->second].second;
        }
        for (uint64_t m : listed) {
            Entry& e = nodes[m];
            e.events.push_back(event);
            e.kinds.push_back(kind);
            e.classes.push_back(static_cast<uint8_t>(cls));
            if (e.events.size() > kRecentEventsMax) {
                e.events.erase(e.events.begin());
                e.kinds.erase(e.kinds.begin());
                e.classes.erase(e.classes.begin());
            }
            for (const auto& [p, times] : times_listed) {
                if (p == m) continue;
                auto it = std::find_if(e.partners.begin(), e.partners.end(),
                                       [p](const CoChangePartner& c) { return c.rid == p; });
                if (it != e.partners.end()) {
                    it->count += times;
                    it->last_micros = std::max(it->last_micros, t);
                } else {
                    e.partners.push_back(CoChangePartner{p, times, t});
                }
            }
            if (e.partners.size() > 1) {
                std::stable_sort(e.partners.begin(), e.partners.end(),
                                 [](const CoChangePartner& a, const CoChangePartner& b) { return a.count > b.count; });
                if (e.partners.size() > kPartnersMax) e.partners.resize(kPartnersMax);
            }
        }
    }
};

void expect_same_state(const NodeStateRollup& r, const NodeByNode& ref) {
    for (const auto& [node, want] : ref.nodes) {
        SCOPED_TRACE(::testing::Message() << "node " << node);
        const auto st = r.activity(node);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->recent_events.to_vector(), want.events);
        EXPECT_EQ(st->recent_kinds.to_vector(), want.kinds);
        EXPECT_EQ(st->recent_classes.to_vector(), want.classes);
        EXPECT_EQ(std::vector<CoChangePartner>(st->partners.begin(), st->partners.end()), want.partners);
        EXPECT_EQ(st->dominant_kind, dominant_kind_of(want.kinds));
        const auto contended =
            std::count_if(want.classes.begin(), want.classes.end(), [](uint8_t c) { return c >= 2; });
        EXPECT_EQ(st->contention, static_cast<float>(contended) / static_cast<float>(want.classes.size()));
    }
}

// Histories of random events over a small set of nodes (so lists fill, counts tie and nodes
// repeat within events), events larger than one filing step among them, and times that go back
// as well as forward.
TEST(NodeStateRollup, FilingPerEventMatchesTheNodeByNodeRule) {
    struct Shape {
        uint64_t universe;
        size_t events;
        size_t max_nodes;
    };
    const Shape shapes[] = {
        {4, 200, 6}, {12, 300, 10}, {40, 300, 30}, {200, 100, 120}, {60, 8, NodeStateRollup::kNodesPerStep + 300},
    };
    std::mt19937_64 rng(4242);
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << "universe " << shape.universe << " round " << round);
            NodeStateRollup r(1);
            NodeByNode ref;
            for (size_t e = 0; e < shape.events; ++e) {
                std::vector<uint64_t> listed(rng() % (shape.max_nodes + 1));
                // Skewed picks: low ids recur, so some partners gather large counts.
                for (auto& n : listed) n = std::min(rng() % shape.universe, rng() % shape.universe);
                const auto event = static_cast<uint32_t>(e + 1);
                const auto kind = static_cast<uint8_t>(1 + rng() % 9);
                const auto cls = static_cast<C>(rng() % 4);
                const auto t = static_cast<int64_t>(rng() % 1'000) - 200;
                r.record(event, kind, cls, listed, t);
                ref.record(event, kind, cls, listed, t);
            }
            expect_same_state(r, ref);
        }
    }
}

// One event of 20,000 distinct nodes: each keeps the first eight others it was listed with.
TEST(NodeStateRollup, LargeEventKeepsTheFirstEightPartners) {
    constexpr uint64_t kNodes = 20'000;
    std::vector<uint64_t> listed(kNodes);
    for (uint64_t i = 0; i < kNodes; ++i) listed[i] = 1'000 + i;
    NodeStateRollup r(1);
    r.record(1, 2, C::A, listed, 77);
    for (uint64_t node : {uint64_t{1'000}, uint64_t{1'005}, uint64_t{1'000 + kNodes - 1}}) {
        std::vector<uint64_t> want;
        for (uint64_t p = 1'000; want.size() < kPartnersMax; ++p)
            if (p != node) want.push_back(p);
        EXPECT_EQ(partner_rids(*r.activity(node)), want) << node;
        EXPECT_EQ(r.activity(node)->partners[0], (CoChangePartner{want[0], 1, 77}));
    }
}

// Entries keep at most eight partners' worth of memory, however large the events that made them.
TEST(NodeStateRollup, LargeEventsLeaveNoMemoryBehind) {
    constexpr uint64_t kEvents = 60, kPerEvent = 500;
    NodeStateRollup r(1);
    const size_t before = allocator::bytes_in_use();
    for (uint64_t e = 0; e < kEvents; ++e) {
        std::vector<uint64_t> listed(kPerEvent);
        for (uint64_t i = 0; i < kPerEvent; ++i) listed[i] = e * kPerEvent + i;
        r.record(static_cast<uint32_t>(e), 2, C::A, listed, 1);
    }
    const size_t grown = allocator::bytes_in_use() - before;
    std::cout << "[ report ] " << grown / (kEvents * kPerEvent) << " bytes per node\n";
    EXPECT_LE(grown, kEvents * kPerEvent * kNodeEntryBytes);
    EXPECT_EQ(r.activity(kPerEvent * 3)->partners.size(), kPartnersMax);
}

}  // namespace
}  // namespace orvanel::coord

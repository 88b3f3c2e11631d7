// The state vector of one update applied alone: dependencies, gaps and their fixpoint.
#include "ydoc/state_vector.h"

#include <gtest/gtest.h>

#include "v1_fixtures.h"

namespace orvanel::ydoc {
namespace {

using namespace test;

TEST(LoneStateVector, IntegratesWhatItsDependenciesAllow) {
    struct Case {
        const char* name;
        std::vector<uint8_t> update;
        StateVector want;
    };
    // Client 7 writes after client 5's third unit; both in one update, or 7 alone.
    Bytes both = text_after(section(Bytes{}.u(2), 1, 7, 0), 5, 2, "xy");
    // Client 5's section goes second in the bytes, so the origin (5,2) that client 7 names, the
    // last unit of "abc", turns up only after the struct that needs it.
    both = root_text(section(both, 1, 5, 0), "abc");
    // A client gets an entry only if its structs integrate from clock 0. In the gap row GCs cover
    // clocks 0-1 and 4 with a skip over 2-3, so the count stops at 2. In the cycle row (5,0) waits
    // for (7,0) and (7,0) for (5,0), so neither client is listed.
    const Case cases[] = {
        {"empty", {0, 0}, {}},
        {"one client", no_deletes(root_text(section(Bytes{}.u(1), 1, 5, 0), "a\xf0\x9f\x98\x80")), {{5, 3}}},
        {"dependency in the update", no_deletes(both), {{7, 2}, {5, 3}}},
        {"dependency on an absent client", no_deletes(text_after(section(Bytes{}.u(1), 1, 7, 0), 5, 2, "xy")), {}},
        {"starts past clock 0", no_deletes(gc(section(Bytes{}.u(1), 1, 5, 3), 2)), {}},
        {"a gap stops the client", no_deletes(gc(skip(gc(section(Bytes{}.u(1), 3, 5, 0), 2), 2), 1)), {{5, 2}}},
        {"the later section of a client wins",
         no_deletes(gc(section(gc(section(Bytes{}.u(2), 1, 5, 0), 9), 1, 5, 0), 1)),
         {{5, 1}}},
        {"a dependency cycle",
         no_deletes(text_after(section(text_after(section(Bytes{}.u(2), 1, 5, 0), 7, 0, "a"), 1, 7, 0), 5, 0, "b")),
         {}},
    };
    for (const auto& c : cases) {
        auto u = decode_update(c.update);
        ASSERT_TRUE(u) << c.name << ": " << u.error().text();
        EXPECT_EQ(lone_update_state_vector(*u), c.want) << c.name;
    }
    EXPECT_EQ(encode_state_vector({}), (std::vector<uint8_t>{0}));
    // One entry, then client 300 as a two-byte varuint: its low seven bits, 0x2c, with the
    // continuation bit give 0xac, and the remaining 2 follows.
    EXPECT_EQ(encode_state_vector({{300, 2}}), (std::vector<uint8_t>{1, 0xac, 0x02, 2}));
}

TEST(LoneStateVector, LongAlternatingChainResolves) {
    // Clients 1 and 2 each write 2,000 single units, each after the other's previous unit.
    constexpr uint64_t kUnits = 2000;
    Bytes b = Bytes{}.u(2);
    for (uint64_t client : {1, 2}) {
        b = section(b, kUnits, client, 0);
        for (uint64_t i = 0; i < kUnits; ++i) {
            // The chain needs one unit without an origin to start from; i - 1 would also wrap
            // around here.
            if (client == 1 && i == 0) {
                b = root_text(b, "a");
            } else {
                // The only workable order is (1,0), (2,0), (1,1), (2,1) and so on, so resolution
                // has to change client after every single unit.
                b = text_after(b, 3 - client, client == 1 ? i - 1 : i, "a");
            }
        }
    }
    const std::vector<uint8_t> bytes = no_deletes(b);
    auto u = decode_update(bytes);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(lone_update_state_vector(*u), (StateVector{{2, kUnits}, {1, kUnits}}));
}

}  // namespace
}  // namespace orvanel::ydoc

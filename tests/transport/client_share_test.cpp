// Which connection gives way to a new one at the connection limit, by client.
#include "transport/client_share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::transport {
namespace {

// Times in this test are nanoseconds on a made-up clock that stands at 100'000'000'000, so the
// small numbers in the cases lie almost 100 seconds back, and a smaller one means quiet for
// longer.
constexpr int64_t kNow = std::chrono::nanoseconds(std::chrono::seconds(100)).count();
constexpr int64_t kLongAgo = 2;         // settings unacknowledged past the wait
constexpr int64_t kJustNow = kNow - 1;  // within it

// A connection: its client ('a', 'b', ...), since when it is quiet (0: a call with work) and
// since when its client has not acknowledged the settings (0: it has).
struct HeldConnection {
    char client;
    int64_t quiet_since;
    // Defaults to acknowledged, so most cases give only a client and its quiet time.
    int64_t unsettled_since = 0;
};

boost::asio::ip::address address(char client) {
    return boost::asio::ip::make_address("127.0.0." + std::to_string(client - 'a' + 1));
}

// Keeps the order of the held connections, so the indices in the result are indices into the
// case's own list. The default cap of 8 is above the longest list of asked connections in the
// table, which has four.
GiveWayOrder order_for(const std::vector<HeldConnection>& held, char newcomer, size_t most = 8) {
    std::vector<OpenConnection> open;
    for (const HeldConnection& h : held) open.push_back({address(h.client), h.quiet_since, h.unsettled_since});
    return give_way_order(open, address(newcomer), kNow, most);
}

// closed is the index of the connection to end at once, and asked lists the newcomer's own
// connections in the order they are to be asked. With both empty the newcomer gets no place.
struct GiveWayCase {
    const char* name;
    std::vector<HeldConnection> open;
    char newcomer;
    std::optional<size_t> closed;
    std::vector<size_t> asked;
};

TEST(ClientShare, TheClientHoldingTheMostGivesWayAndNoneOtherIsPushedOut) {
    // In the case of tied clients, b and c hold three each, and a and d one. The quiet ones of b
    // and c date from 6 (index 2) and 8 (index 1), so index 2 closes, although d's own at index 5
    // has been quiet since 1. In the case of unacknowledged settings, indices 3 and 2 (since 1 and
    // 2) come before the quiet 0 and 1; index 4 has work and is still within the wait, so it is
    // left out.
    const std::vector<GiveWayCase> cases{
        {"one client: its quiet connections are asked, the longest quiet first; those with work are not",
         {{'a', 5}, {'a', 0}, {'a', 2}, {'a', 9}},
         'a',
         {},
         {2, 0, 3}},
        {"a client holding few closes the quiet-longest of the one holding the most",
         {{'b', 0}, {'b', 7}, {'a', 1}, {'b', 0}, {'b', 3}},
         'a',
         4,
         {}},
        {"... and its newest when all of them have work", {{'b', 0}, {'b', 0}, {'a', 1}, {'b', 0}}, 'a', 3, {}},
        {"a new client with none closes one of a client holding two", {{'b', 0}, {'b', 0}}, 'c', 1, {}},
        {"a client holding the most never pushes out another's, however long quiet",
         {{'b', 0}, {'b', 0}, {'b', 0}, {'a', 1}},
         'b',
         {},
         {}},
        {"one more than the newcomer holds: the newcomer's own quiet ones only",
         {{'a', 4}, {'b', 1}, {'a', 2}, {'b', 0}, {'b', 0}},
         'a',
         {},
         {2, 0}},
        {"clients tied at the most: the quiet-longest of either; a third as small as the newcomer is left alone",
         {{'b', 0}, {'c', 8}, {'b', 6}, {'c', 0}, {'a', 0}, {'d', 1}, {'b', 0}, {'c', 0}},
         'd',
         2,
         {}},
        {"of its own, those whose settings were never acknowledged first, oldest first; then the quiet",
         {{'a', 1}, {'a', 3, kJustNow}, {'a', 2, kLongAgo}, {'a', 4, kLongAgo - 1}, {'a', 0, kJustNow}},
         'a',
         {},
         {3, 2, 0, 1}},
        {"the client holding the most beside another is turned away, its own quiet ones kept",
         {{'a', 3}, {'a', 2, kLongAgo}, {'a', 1}, {'b', 0}},
         'a',
         {},
         {}},
        {"of the client holding the most, one whose settings were never acknowledged goes first",
         {{'b', 1}, {'b', 5, kLongAgo}, {'b', 0}, {'a', 0}},
         'a',
         1,
         {}},
    };
    // The name is printed on a mismatch, as every case fails on the same two lines.
    for (const GiveWayCase& c : cases) {
        const GiveWayOrder order = order_for(c.open, c.newcomer);
        EXPECT_EQ(order.closed, c.closed) << c.name;
        EXPECT_EQ(order.asked, c.asked) << c.name;
    }
}

TEST(ClientShare, AsksAFewAtMost) {
    // All twenty are quiet and belong to the newcomer's client, so each could be asked and only
    // the cap shortens the list.
    const std::vector<HeldConnection> open(20, HeldConnection{'a', 1});
    EXPECT_EQ(order_for(open, 'a', 8).asked.size(), 8u);
}

}  // namespace
}  // namespace orvanel::transport

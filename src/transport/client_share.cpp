/*
 * Works out which open connection makes room for a new one, by how many each client address holds.
 * Addresses are first brought to one form, so that IPv4 and mapped IPv6 peers count together; the
 * counts then decide between one index to close and a ranked list to ask. Nothing is closed here,
 * and the indexes hold only while the caller's list is unchanged.
 */
#include "transport/client_share.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>

namespace orvanel::transport {

namespace ip = boost::asio::ip;

ip::address client_of(const ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return {};
    const ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

ip::address_v6::bytes_type client_key(const ip::address& address) {
    return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                           : address.to_v6().to_bytes();
}

GiveWayOrder give_way_order(std::span<const OpenConnection> open, const ip::address& client, int64_t now, size_t most) {
    absl::flat_hash_map<ip::address_v6::bytes_type, size_t> held;
    for (const auto& conn : open) ++held[client_key(conn.client)];
    const auto own_key = client_key(client);
    // A client with no open connection gets an entry of 0 here, which the loop below skips as its
    // own.
    const size_t own = held[own_key];
    size_t largest = 0;
    for (const auto& [other, count] : held)
        if (other != own_key) largest = std::max(largest, count);
    const int64_t settle_ticks =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSettingsAcknowledgedWithin).count();
    // Connections whose client never acknowledged the settings first, then the quiet ones by how
    // long they have been, then those with work.
    auto rank = [&](size_t i) {
        const OpenConnection& conn = open[i];
        // A connection unsettled for less than the limit is ranked by its quiet time or work
        // instead.
        if (conn.unsettled_since != 0 && now - conn.unsettled_since >= settle_ticks)
            return std::pair<int, int64_t>{0, conn.unsettled_since};
        if (conn.quiet_since != 0) return std::pair<int, int64_t>{1, conn.quiet_since};
        return std::pair<int, int64_t>{2, 0};
    };
    GiveWayOrder order;
    // With 3 against 1, closing one leaves 2 and 2; with 2 against 1 it would only swap the two
    // clients' places.
    if (largest >= own + 2) {
        for (size_t i = open.size(); i-- > 0;)  // the newest first among equals
            if (client_key(open[i].client) != own_key && held[client_key(open[i].client)] == largest &&
                (!order.closed || rank(i) < rank(*order.closed)))
                order.closed = i;
        return order;
    }
    // The client holding the most, beside others, keeps what it holds.
    if (largest != 0 && own > largest) return order;
    for (size_t i = 0; i < open.size(); ++i)
        if (client_key(open[i].client) == own_key && rank(i).first != 2) order.asked.push_back(i);
    // Sorted before the cut, so the `most` kept are the first ranked; equal ranks stay oldest
    // first.
    std::stable_sort(order.asked.begin(), order.asked.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
    order.asked.resize(std::min(order.asked.size(), most));
    return order;
}

}  // namespace orvanel::transport

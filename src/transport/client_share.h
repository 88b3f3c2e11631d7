// Which connection gives way to a new one at the connection limit. Connections are grouped by
// client (peer address): one client's connections, at whatever pace they move, never push out
// those of a client holding fewer, and the client holding the most gives way first.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanel::transport {

// The client a connection belongs to: its peer's address, an IPv4 one mapped into IPv6 as the
// IPv4 address (unspecified once the peer is gone).
boost::asio::ip::address client_of(const boost::asio::ip::tcp::socket& socket);
// A client as a map key: an IPv4 address as mapped into IPv6.
boost::asio::ip::address_v6::bytes_type client_key(const boost::asio::ip::address& address);

// A client acknowledges the server's settings within its first round trip: a connection that
// has not for this long serves no one (the heads it sent meanwhile are refused by now).
inline constexpr std::chrono::seconds kSettingsAcknowledgedWithin{1};

// An open connection as the listener sees it (steady clock ticks).
struct OpenConnection {
    boost::asio::ip::address client;
    int64_t quiet_since = 0;      // H2Connection::quiet_since: 0 while it holds a call with work
    int64_t unsettled_since = 0;  // H2Connection::unsettled_since: 0 once its client acknowledged
};

struct GiveWayOrder {
    // Closed for the new connection whatever its calls do.
    std::optional<size_t> closed;
    // Otherwise asked in turn, each giving way unless one of its calls has work.
    std::vector<size_t> asked;
};

// For a new connection of `client` (indexes into `open`, listed oldest first), connections
// ranked: those whose client has not acknowledged the settings within
// kSettingsAcknowledgedWithin first, then those without a call with work, the longest quiet
// first, then the rest.
// - A client holding two or more connections more than `client` (one fewer would leave `client`
//   holding the most in turn) gives one up, the first ranked of each client tied at the most
//   (the newest among equals).
// - Otherwise, unless `client` holds the most beside other clients (it keeps what it holds),
//   its own connections but those with work are asked, in rank, `most` at most.
// When none gives way the new connection is turned away: a client never pushes out a connection
// of a client holding as many or fewer.
GiveWayOrder give_way_order(std::span<const OpenConnection> open, const boost::asio::ip::address& client, int64_t now,
                            size_t most);

}  // namespace orvanel::transport

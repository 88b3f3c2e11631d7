// Literal socket addresses as the command line takes them: "1.2.3.4:port" or "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel::server {

struct SocketAddress {
    std::string ip;  // without brackets
    uint16_t port = 0;
    bool v6 = false;

    // "0.0.0.0:50051", "[::1]:9100"
    std::string to_string() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A host name, a missing port or a port above 65535 gives nullopt.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace orvanel::server

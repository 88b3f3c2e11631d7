/*
 * Converts literal socket addresses to and from text, with no name lookup. A leading bracket
 * selects IPv6, anything else IPv4; inet_pton checks the host in either case, and both branches
 * then share parse_port.
 */
#include "server/socket_address.h"

#include <arpa/inet.h>

#include <cctype>

namespace orvanel::server {

namespace {
std::optional<uint16_t> parse_port(std::string_view s) {
    // At most five digits keep v within 99999, so it cannot overflow and the range check below can
    // still refuse 65536.
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}
}  // namespace

std::string SocketAddress::to_string() const {
    std::string host = v6 ? "[" + ip + "]" : ip;
    return host + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:9100" close is 4: the host is the three characters from 1, the port starts at
        // 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6;
        if (!::inet_pton(AF_INET6, std::string(host).c_str(), &a6)) return std::nullopt;
        char buf[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
        // Kept as inet_ntop writes it, so two spellings of one IPv6 address compare equal.
        out.ip = buf;
        out.v6 = true;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4;
        if (!::inet_pton(AF_INET, std::string(host).c_str(), &a4)) return std::nullopt;
        out.ip = std::string(host);
    }
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
    return out;
}

}  // namespace orvanel::server

// The metrics HTTP endpoint beside the gRPC listener: GET "/metrics" (the registry as
// Prometheus text), "/debug/query-shapes" (the query-shape snapshot as JSON) and "/healthz".
// Plain HTTP/1.1 on the runtime's io_context; no authentication, no audit, no request logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "server/socket_address.h"

namespace boost::asio {
class io_context;
}

namespace orvanel::server {

// What a client may hold of the endpoint: it exists for scrapers and probes, so small bounds
// keep one misbehaving client from holding memory or sockets. A request that does not parse
// is answered 400; every refusal closes its connection.
struct MetricsEndpointLimits {
    size_t max_connections = 64;            // further connections are closed as soon as accepted
    size_t max_header_bytes = 8 * 1024;     // answered 431, then closed
    size_t max_body_bytes = 64 * 1024;      // a body is read and dropped; above this: 413, then closed
    std::chrono::seconds idle_timeout{30};  // for a request to arrive or a reply to leave
};

// Binds a listener on `address` at once and starts serving on `io`. A bind failure (address
// in use, not local, no permission) comes back as its I/O error and leaves nothing
// listening. The endpoint then serves until the io_context stops; nothing waits for it.
// Returns the port actually bound.
Result<uint16_t> start_metrics_endpoint(boost::asio::io_context& io, const SocketAddress& address,
                                        MetricsEndpointLimits limits = {});

}  // namespace orvanel::server

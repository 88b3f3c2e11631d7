// The read-view's one need of the endpoint log (index/endpoint_log.h): somewhere to write the
// claims on node ids and the endpoints of edges placed through claimed ids. The engine adapts
// the database's endpoint log to it, and makes what a write needs durable before the write's
// record is committed (node_ids.h says which entries those are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::graph {

// What the log must hold for what is live: the rewrite's content.
struct LiveEndpoints {
    struct Pin {
        Rid edge, source, target;
        int64_t version = 0;
    };
    std::vector<std::pair<std::string, Rid>> claims;  // per id its first holder, then its last
    std::vector<Pin> pins;
};

// Called with the lock that orders the records held: implementations only write.
class EndpointSink {
public:
    virtual ~EndpointSink() = default;
    // `node` holds the id: the first claim of an id names the node record it had until then.
    virtual Status claim(std::string_view uuid, Rid node) = 0;
    // The edge lies between these records while its record is the version with this valid_at,
    // whatever its body's ids name at the next open.
    virtual Status pin(Rid edge, Rid source, Rid target, int64_t version) = 0;
    // The edge is placed from its body again.
    virtual Status unpin(Rid edge) = 0;
    // Makes everything written so far durable.
    virtual Status sync() = 0;
    // The log has grown past its bound: the node ids rewrite it with what is live.
    virtual bool past_bound() const = 0;
    // Replaces the log with `live`; false when it could not be done now (try later).
    virtual Result<bool> rewrite(const LiveEndpoints& live) = 0;
};

}  // namespace orvanel::graph

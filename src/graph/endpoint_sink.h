// The read-view's one need of the endpoint log (index/endpoint_log.h): somewhere to write the
// claims on node ids and the endpoints of edges placed through claimed ids. The engine adapts
// the database's endpoint log to it, and makes what was written durable before it acknowledges
// the write that caused it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::graph {

// Called with the lock that orders the records held: implementations only write.
class EndpointSink {
public:
    virtual ~EndpointSink() = default;
    // `node` holds the id: the first claim of an id names the node record it had until then.
    virtual Status claim(std::string_view uuid, Rid node) = 0;
    // The edge lies between these records, whatever its body's ids name at the next open.
    virtual Status pin(Rid edge, Rid source, Rid target) = 0;
    // The edge is placed from its body again.
    virtual Status unpin(Rid edge) = 0;
};

}  // namespace orvanel::graph

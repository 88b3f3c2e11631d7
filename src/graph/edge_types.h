// The edge values the read-view keeps: in a delta, in a frozen snapshot, and handed over at open.
#pragma once

#include <cstdint>
#include <string>

#include "core/ids.h"
#include "core/record.h"

namespace orvanel::graph {

// One edge held in a delta; the neighbour is the target in the out delta, the source in the in
// delta.
struct DeltaEdge {
    Rid neighbour;
    Rid edge;
    int64_t valid_at = 0;
    int64_t invalid_at = kOpenInvalidAt;
    uint32_t episode_id = 0;
    uint16_t schema_ver = 0;
    uint8_t flags = 0;
    friend bool operator==(const DeltaEdge&, const DeltaEdge&) = default;
};

// One entry of a frozen run in its wide form; the neighbour is a dense node id.
struct FrozenEdge {
    Rid edge;
    int64_t valid_at = 0;
    int64_t invalid_at = kOpenInvalidAt;
    uint32_t neighbour = 0;
    uint32_t episode_id = 0;
    uint16_t schema_ver = 0;
    uint8_t flags = 0;
    friend bool operator==(const FrozenEdge&, const FrozenEdge&) = default;
};

// A live edge replayed from the edge-adjacency log at open. The log holds no times: the opener
// fills them from the record index's header copy of the Edge record, so that as-of traversals
// after a restart answer as before it.
struct RecoveredEdge {
    Rid source;
    Rid target;
    Rid edge;
    uint32_t type_id = 0;
    int64_t valid_at = 0;
    int64_t invalid_at = kOpenInvalidAt;
    uint32_t episode_id = 0;
    uint16_t schema_ver = 0;
    uint8_t flags = 0;
};

// What an Edge record's body names: its type and its two endpoints as record ids.
struct EdgeEndpoints {
    std::string type_name;
    Rid source;
    Rid target;
    friend bool operator==(const EdgeEndpoints&, const EdgeEndpoints&) = default;
};

}  // namespace orvanel::graph

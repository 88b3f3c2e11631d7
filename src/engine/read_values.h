// The values that the engine's read and bulk-delete operations hand back: counts, stored
// records, and the rows and statistics of a graph walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/values.h"

namespace orvanel::engine {

// One record reached by a walk, with the edge that reached it (0 for the start row) and the
// hop at which it was first reached.
struct WalkRecord {
    Bytes body;
    std::vector<TypedProperty> properties;
    RecordHeader header;
    Rid edge;
    uint32_t hop = 0;
    friend bool operator==(const WalkRecord&, const WalkRecord&) = default;
};

// The statistics a walk reports when asked to explain itself.
struct WalkExplain {
    std::vector<std::string> edge_types;  // as the caller gave them
    uint64_t edges_examined = 0;
    uint64_t records_returned = 0;
    uint64_t reserved = 0;  // always 0 in this engine
    uint64_t edges_filtered = 0;
    uint64_t elapsed_micros = 0;  // the walk alone, not the record reads
    uint32_t max_hops = 0;        // after 0 was taken as 1
    uint32_t direction = 0;       // as the caller gave it
    friend bool operator==(const WalkExplain&, const WalkExplain&) = default;
};

struct WalkOutcome {
    std::vector<WalkRecord> records;
    std::optional<WalkExplain> explain;
    friend bool operator==(const WalkOutcome&, const WalkOutcome&) = default;
};

}  // namespace orvanel::engine

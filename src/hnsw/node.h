// Values that cross the graph's face: nodes as copied out and loaded in, hits, and the search filter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/ann_hit.h"
#include "core/record.h"
#include "hnsw/codec.h"

namespace orvanel::hnsw {

// Neighbour ids of one level: up to 16 live inside the node before the list needs its own block.
using NeighbourList = absl::InlinedVector<uint64_t, 16>;

struct HnswNode {
    StoredVector vector;
    std::vector<NeighbourList> neighbours;  // levels 0 .. level
    RecordHeader header;
    uint64_t id = 0;
    bool tombstone = false;
    uint8_t level = 0;
    friend bool operator==(const HnswNode&, const HnswNode&) = default;
};

// A node that is not tombstoned, with its vector decoded to `dims` values.
struct LiveNode {
    RecordHeader header;
    uint64_t id = 0;
    std::vector<float> values;
};

// The current header of a vector's record while the record is live; nothing when it is absent
// or deleted. Asked by restores and refills that run beside live writes, under the graph's lock.
using LiveHeader = std::function<std::optional<RecordHeader>(uint64_t id)>;

// Which nodes may be results: visible at `as_of` (valid_at <= as_of, and invalid_at open or
// after as_of), not tombstoned, and accepted by the predicate (asked last; empty accepts all).
// The predicate runs inside the search and must not search a graph itself.
struct SearchFilter {
    std::function<bool(uint64_t id, const RecordHeader& header)> predicate;
    int64_t as_of = kOpenInvalidAt;
};

}  // namespace orvanel::hnsw

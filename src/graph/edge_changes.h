// Deletes and time rewrites of edges already in a read-view. The frozen snapshot is read-only and
// the delta only grows, so a traversal reads each edge's times through this table: a removed
// edge is not walked at all, a retimed one with its new times, as an open after a restart would
// load them from the records.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>

#include "core/record.h"

namespace orvanel::graph {

class EdgeChanges {
public:
    struct Times {
        int64_t valid_at = 0;
        int64_t invalid_at = kOpenInvalidAt;
    };

    void remove(uint64_t edge) { changes_.insert_or_assign(edge, Change{{}, true}); }
    // A removed edge stays removed.
    void retime(uint64_t edge, Times times) {
        auto [it, inserted] = changes_.try_emplace(edge, Change{times, false});
        if (!inserted && !it->second.removed) it->second.times = times;
    }
    bool empty() const { return changes_.empty(); }

    // The times the edge is walked with; nullopt when it was removed.
    std::optional<Times> times(uint64_t edge, Times held) const {
        auto it = changes_.find(edge);
        if (it == changes_.end()) return held;
        if (it->second.removed) return std::nullopt;
        return it->second.times;
    }

private:
    struct Change {
        Times times;
        bool removed = false;
    };
    absl::flat_hash_map<uint64_t, Change> changes_;
};

}  // namespace orvanel::graph

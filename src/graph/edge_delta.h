// One direction's edge delta: per (node, edge type) the edges inserted since the last freeze, in
// insertion order.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <vector>

#include "graph/edge_types.h"

namespace orvanel::graph {

struct DeltaKey {
    uint64_t node = 0;
    uint32_t type_id = 0;
    friend bool operator==(const DeltaKey&, const DeltaKey&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const DeltaKey& k) {
        return H::combine(std::move(h), k.node, k.type_id);
    }
};

class EdgeDelta {
public:
    using Groups = absl::flat_hash_map<DeltaKey, std::vector<DeltaEdge>>;

    void append(DeltaKey key, const DeltaEdge& edge) {
        groups_[key].push_back(edge);
        ++entries_;
    }
    void append_all(DeltaKey key, std::span<const DeltaEdge> edges) {
        auto& group = groups_[key];
        group.insert(group.end(), edges.begin(), edges.end());
        entries_ += edges.size();
    }
    // The group's edges, or nullptr.
    const std::vector<DeltaEdge>* group(DeltaKey key) const {
        auto it = groups_.find(key);
        return it == groups_.end() ? nullptr : &it->second;
    }
    bool empty() const { return groups_.empty(); }
    uint64_t entries() const { return entries_; }
    const Groups& groups() const { return groups_; }

    // Moves every group out, leaving the delta empty.
    Groups take() {
        entries_ = 0;
        return std::exchange(groups_, Groups{});
    }
    // Puts taken groups back in front of whatever was appended under the same key since.
    void put_back(Groups taken);

private:
    Groups groups_;
    uint64_t entries_ = 0;
};

}  // namespace orvanel::graph

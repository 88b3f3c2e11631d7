// One direction's edge delta: per (node, edge type) the edges inserted since the last freeze, in
// insertion order. Edges live in one chunked arena in insertion order, each group chained through
// it, so that inserts allocate no memory per group and a freeze reads the delta in one sweep.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <type_traits>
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
    // A copy of the groups, for inspection.
    using Groups = absl::flat_hash_map<DeltaKey, std::vector<DeltaEdge>>;

    struct Slot {
        DeltaEdge edge;
        DeltaKey key;
        uint64_t next;  // the group's next slot, or kEnd
    };
    static constexpr uint64_t kEnd = UINT64_MAX;

    EdgeDelta() = default;
    EdgeDelta(EdgeDelta&&) noexcept = default;
    EdgeDelta& operator=(EdgeDelta&&) noexcept = default;

    void append(DeltaKey key, const DeltaEdge& edge);

    // Calls fn(edge) for the group's edges in insertion order while fn returns true.
    template <typename Fn>
    void for_each_in_group(DeltaKey key, Fn&& fn) const {
        auto it = groups_.find(key);
        if (it == groups_.end()) return;
        for (uint64_t i = it->second.head; i != kEnd; i = slot(i).next) {
            if (!fn(slot(i).edge)) return;
        }
    }
    std::vector<DeltaEdge> group(DeltaKey key) const;

    bool empty() const { return size_ == 0; }
    uint64_t entries() const { return size_; }
    // Slot i in insertion order, i below entries().
    const Slot& slot(uint64_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    Groups groups() const;

    // Moves every edge out, leaving the delta empty.
    EdgeDelta take() { return std::exchange(*this, EdgeDelta{}); }
    // Puts taken edges back in front of whatever was appended under the same key since.
    void put_back(EdgeDelta taken);

private:
    // 256 slots (16 KiB): every graph view holds two deltas, most of them small, and a chunk is
    // filled in full at its first edge.
    static constexpr unsigned kChunkBits = 8;
    static constexpr uint64_t kChunkMask = (uint64_t{1} << kChunkBits) - 1;
    struct Chain {
        uint64_t head;
        uint64_t tail;
    };
    Slot& slot_mut(uint64_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    // A chunk is raw storage: a slot is written whole before anything reads it, and setting every
    // member of 256 slots first (their defaults) cost more than the appends of a small delta.
    static_assert(std::is_aggregate_v<Slot> && std::is_trivially_copyable_v<Slot> &&
                  std::is_trivially_destructible_v<Slot>);
    struct FreeChunk {
        void operator()(Slot* chunk) const { ::operator delete(chunk); }
    };

    std::vector<std::unique_ptr<Slot[], FreeChunk>> chunks_;
    uint64_t size_ = 0;
    absl::flat_hash_map<DeltaKey, Chain> groups_;
};

}  // namespace orvanel::graph

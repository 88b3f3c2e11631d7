// Deletes, time rewrites and moves of edges already in a read-view. The frozen snapshot is
// read-only and the delta only grows, so a traversal reads each edge through this table: a
// removed edge is not walked at all, a retimed one with its new times, a moved one only where its
// current body places it, as an open after a restart would load it from the records.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>

#include "core/ids.h"
#include "core/record.h"

namespace orvanel::graph {

// Where an edge lies in the view: its source, its target and its type id.
struct EdgePlacement {
    Rid source;
    Rid target;
    uint32_t type_id = 0;
    friend bool operator==(const EdgePlacement&, const EdgePlacement&) = default;
};

class EdgeChanges {
public:
    struct Times {
        int64_t valid_at = 0;
        int64_t invalid_at = kOpenInvalidAt;
    };

    // The record is deleted: the edge is never walked again, whatever comes later.
    void remove(uint64_t edge) { changes_[edge].deleted = true; }
    void retime(uint64_t edge, Times times) {
        Change& c = changes_[edge];
        c.times = times;
        c.retimed = true;
    }
    // The edge's body names no endpoints now: none of its entries is walked until a move.
    // `held` is where the view holds entries for it, when it has not moved before.
    void unplace(uint64_t edge, std::optional<EdgePlacement> held) {
        Change& c = entry(edge, held);
        c.placed = false;
    }
    // The edge now lies at `now` with `times`. True when the view holds no entries there yet
    // (the caller adds them); `held` as for unplace.
    bool move(uint64_t edge, EdgePlacement now, Times times, std::optional<EdgePlacement> held) {
        Change& c = entry(edge, held);
        c.placed = true;
        c.at = now;
        c.times = times;
        c.retimed = true;
        for (const EdgePlacement& p : c.held) {
            if (p == now) return false;
        }
        c.held.push_back(now);
        return true;
    }
    bool empty() const { return changes_.empty(); }
    bool has(uint64_t edge) const { return changes_.contains(edge); }
    // True once a rewrite has moved or unplaced the edge: only its current placement is walked.
    bool moved(uint64_t edge) const {
        auto it = changes_.find(edge);
        return it != changes_.end() && it->second.moved;
    }

    // The times an entry of the edge is walked with, or nullopt when it is not walked. An entry
    // leads from `from` to `to` in the out direction; they are asked only of a moved edge.
    template <typename From, typename To>
    std::optional<Times> times(uint64_t edge, Times held, uint32_t type_id, From&& from, To&& to) const {
        auto it = changes_.find(edge);
        if (it == changes_.end()) return held;
        const Change& c = it->second;
        if (c.deleted || !c.placed) return std::nullopt;
        if (c.moved && !(c.at.type_id == type_id && c.at.source == from() && c.at.target == to())) return std::nullopt;
        return c.retimed ? c.times : held;
    }

private:
    struct Change {
        Times times;
        bool retimed = false;
        bool deleted = false;
        bool placed = true;
        bool moved = false;  // `at` is the one placement walked
        EdgePlacement at;
        absl::InlinedVector<EdgePlacement, 2> held;  // placements the view holds entries at
    };
    Change& entry(uint64_t edge, std::optional<EdgePlacement> held) {
        auto [it, inserted] = changes_.try_emplace(edge);
        Change& c = it->second;
        if (!c.moved) {
            c.moved = true;
            if (held) {
                c.at = *held;
                c.held.push_back(*held);
            }
        }
        return c;
    }
    absl::flat_hash_map<uint64_t, Change> changes_;
};

}  // namespace orvanel::graph

// The in-memory engine's vectors, packed by length: all vectors of one length lie side by side
// in one array, so that a search streams through memory. Slots move when others are removed;
// search order does not matter, since hits are ranked by score and then by rid. No lock of its
// own: the engine guards it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/record.h"
#include "engine/values.h"

namespace orvanel::engine {

class VectorSlabs {
public:
    // Stores `values` (not empty) for the rid, replacing what it held; `header` is its record's,
    // whose times decide visibility.
    void put(uint64_t rid, std::span<const float> values, const RecordHeader& header);
    void erase(uint64_t rid);
    bool contains(uint64_t rid) const { return where_.contains(rid); }
    // Hides the rid's vector from search; false when it has none.
    bool hide(uint64_t rid);
    // Every visible, unhidden vector of the query's length with its cosine similarity to the
    // query, in no particular order.
    std::vector<AnnHit> score_all(std::span<const float> query, int64_t as_of) const;

private:
    struct Slab {
        std::vector<float> values;  // slot i: [i * length, (i + 1) * length)
        std::vector<uint64_t> rids;
        std::vector<float> norms;
        std::vector<RecordHeader> headers;
        std::vector<uint8_t> hidden;
    };
    struct Place {
        size_t length = 0;
        size_t slot = 0;
    };
    absl::flat_hash_map<size_t, Slab> slabs_;  // by vector length
    absl::flat_hash_map<uint64_t, Place> where_;
};

}  // namespace orvanel::engine

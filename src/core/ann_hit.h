// One hit of a vector search: the id the vector was indexed under and its distance (smaller is
// nearer; the in-memory engine reports its similarity here).
#pragma once

#include <cstdint>

namespace orvanel {

struct AnnHit {
    uint64_t id = 0;
    float distance = 0.0f;
    friend bool operator==(const AnnHit&, const AnnHit&) = default;
};

}  // namespace orvanel

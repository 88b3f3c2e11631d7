// Per-thread scratch of graph operations: visited marks, heaps and decoded-vector buffers,
// reused across calls so a search allocates nothing once warm.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvanel::hnsw {

// A candidate: distance, slot and id. Ordered by distance as a number, then by id; a NaN
// distance orders after every number (a total order, so sorts and heaps are well defined).
struct Cand {
    float d;
    uint32_t slot;
    uint64_t id;
};

// Maps a distance to an unsigned key of the same order: -0.0 and 0.0 share a key, every NaN
// gets the largest one.
inline uint32_t order_key(float d) {
    if (std::isnan(d)) return UINT32_MAX;
    if (d == 0.0f) d = 0.0f;
    uint32_t b;
    std::memcpy(&b, &d, 4);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

inline bool cand_less(const Cand& a, const Cand& b) {
    if (a.d < b.d) return true;  // the common case: two different numbers
    if (b.d < a.d) return false;
    uint32_t ka = order_key(a.d), kb = order_key(b.d);  // equal, or a NaN on either side
    return ka != kb ? ka < kb : a.id < b.id;
}
struct CandLess {
    bool operator()(const Cand& a, const Cand& b) const { return cand_less(a, b); }
};
struct CandGreater {
    bool operator()(const Cand& a, const Cand& b) const { return cand_less(b, a); }
};

// Marks by generation: starting a new round costs nothing until the counter wraps.
class VisitedSet {
public:
    void begin(size_t slots) {
        if (marks_.size() < slots) marks_.resize(slots, 0);
        if (++epoch_ == 0) {
            std::fill(marks_.begin(), marks_.end(), 0);
            epoch_ = 1;
        }
    }
    bool test_and_set(uint32_t s) {
        if (marks_[s] == epoch_) return true;
        marks_[s] = epoch_;
        return false;
    }
    void set(uint32_t s) { marks_[s] = epoch_; }
    void prefetch(uint32_t s) const { __builtin_prefetch(&marks_[s]); }

private:
    std::vector<uint32_t> marks_;
    uint32_t epoch_ = 0;
};

struct Workspace {
    VisitedSet visited;
    std::vector<Cand> cand_heap, res_heap;
    std::vector<uint32_t> batch;
    std::vector<float> batch_d;
    std::vector<const float*> rows;
    std::vector<float> block;  // decoded rows of one measure call
    std::vector<float> base_buf, cand_buf;
    // insert
    std::vector<Cand> w, cands, pairs;
    std::vector<uint32_t> cur, sel, sel2, list_copy;
    // select_neighbours
    std::vector<uint32_t> ext;
    std::vector<float> ext_d;
    std::vector<Cand> kept, discarded;
    std::vector<uint32_t> alive;
    std::vector<uint8_t> is_kept;
    std::vector<uint64_t> sort_keys;
    std::vector<const float*> cand_rows;
    std::vector<float> cand_norms, cand_block;
};

Workspace& workspace();

}  // namespace orvanel::hnsw

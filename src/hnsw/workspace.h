// Per-thread scratch of graph operations: visited marks, heaps and decoded-vector buffers,
// reused across calls so a search allocates nothing once warm.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvanel::hnsw {

// A candidate: distance, slot and id. Ordered by distance as a number, then by id; a NaN
// distance orders after every number (a total order, so sorts and heaps are well defined).
struct Cand {
    float d;
    uint32_t slot;
    uint64_t id;
};

inline bool cand_less(const Cand& a, const Cand& b) {
    if (a.d < b.d) return true;
    if (b.d < a.d) return false;
    bool an = std::isnan(a.d), bn = std::isnan(b.d);
    if (an != bn) return bn;
    return a.id < b.id;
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
};

Workspace& workspace();

}  // namespace orvanel::hnsw

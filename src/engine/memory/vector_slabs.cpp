#include "engine/memory/vector_slabs.h"

#include <algorithm>
#include <cmath>

#include "core/wide_cosine.h"

namespace orvanel::engine {

namespace {

// The smallest normal float: a zero vector scores 0 instead of dividing by 0.
constexpr float kNormFloor = 1.1754944e-38f;

// Eight running sums, one per index modulo 8, added together in order at the end: the sums run
// side by side. No fused multiply-adds (this file is built with -ffp-contract=off), so scores
// are the same on every build. Each norm is its own sum, so computing it once per vector and
// once per query gives the same bits as computing it per pair.
[[gnu::always_inline]] inline float dot(const float* a, const float* b, size_t n) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t j = 0; j < 8; ++j) lanes[j] += a[i + j] * b[i + j];
    float sum = 0;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

float norm(std::span<const float> v) {
    return std::sqrt(dot(v.data(), v.data(), v.size()));
}

// Norms whose squares stayed well inside the f32 range; outside it (a vector of values near
// 1e-25 or 1e20, a query scaled by 1e30) the score is taken in double precision, so that it
// depends on the directions alone. A zero vector still scores 0.
bool single_precision_holds(float a, float b) {
    return a >= 1e-15f && b >= 1e-15f && a <= 1e18f && b <= 1e18f;
}

}  // namespace

void VectorSlabs::put(uint64_t rid, std::span<const float> values, const RecordHeader& header) {
    erase(rid);
    Slab& slab = slabs_[values.size()];
    where_[rid] = Place{values.size(), slab.rids.size()};
    slab.values.insert(slab.values.end(), values.begin(), values.end());
    slab.rids.push_back(rid);
    slab.norms.push_back(norm(values));
    slab.headers.push_back(header);
    slab.hidden.push_back(0);
}

// The last slot moves into the freed one.
void VectorSlabs::erase(uint64_t rid) {
    auto it = where_.find(rid);
    if (it == where_.end()) return;
    const Place place = it->second;
    where_.erase(it);
    Slab& slab = slabs_[place.length];
    const size_t last = slab.rids.size() - 1;
    if (place.slot != last) {
        std::copy_n(slab.values.begin() + static_cast<ptrdiff_t>(last * place.length), place.length,
                    slab.values.begin() + static_cast<ptrdiff_t>(place.slot * place.length));
        slab.rids[place.slot] = slab.rids[last];
        slab.norms[place.slot] = slab.norms[last];
        slab.headers[place.slot] = slab.headers[last];
        slab.hidden[place.slot] = slab.hidden[last];
        where_[slab.rids[place.slot]].slot = place.slot;
    }
    slab.values.resize(last * place.length);
    slab.rids.pop_back();
    slab.norms.pop_back();
    slab.headers.pop_back();
    slab.hidden.pop_back();
    if (slab.rids.empty()) slabs_.erase(place.length);
}

bool VectorSlabs::hide(uint64_t rid) {
    auto it = where_.find(rid);
    if (it == where_.end()) return false;
    slabs_[it->second.length].hidden[it->second.slot] = 1;
    return true;
}

std::vector<AnnHit> VectorSlabs::score_all(std::span<const float> query, int64_t as_of) const {
    std::vector<AnnHit> hits;
    auto it = slabs_.find(query.size());
    if (it == slabs_.end()) return hits;
    const Slab& slab = it->second;
    const size_t n = query.size();
    const float nq = norm(query);
    hits.reserve(slab.rids.size());
    for (size_t slot = 0; slot < slab.rids.size(); ++slot) {
        if (slab.hidden[slot] || !slab.headers[slot].visible_at(as_of)) continue;
        const float* values = slab.values.data() + slot * n;
        if (!single_precision_holds(slab.norms[slot], nq)) {
            hits.push_back({slab.rids[slot], static_cast<float>(wide_cosine(query.data(), values, n))});
            continue;
        }
        const float score = dot(query.data(), values, n);
        hits.push_back({slab.rids[slot], score / std::max(slab.norms[slot] * nq, kNormFloor)});
    }
    return hits;
}

}  // namespace orvanel::engine

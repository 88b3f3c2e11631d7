// Beam search of one level, and the search from the entry point down to level 0.
#include <algorithm>

#include "hnsw/distance.h"
#include "hnsw/graph.h"
#include "hnsw/workspace.h"

namespace orvanel::hnsw {

// Answers nearest-neighbour queries over the layered graph. search holds the node lock shared,
// descends from the entry level to level 1 with a beam of one, then runs a wider, filtered beam on
// level 0; search_layer runs a single beam on the level and entries its caller names. Both go
// through layer_search, which keeps its heaps, visited marks and batches in the Workspace and
// leaves its result in ws.w, nearest first. The filter decides only what enters the results, so a
// rejected node is still walked through.
bool Hnsw::passes(uint32_t s, const SearchFilter& f) const {
    const SlotMeta& m = meta_[s];
    if (!visible_at(m.valid_at, m.invalid_at, f.as_of)) return false;
    if (m.state & kTombstone) return false;
    return !f.predicate || f.predicate(m.id, headers_[s]);
}

// Candidates are expanded nearest first; results keep the ef nearest that pass the filter.
// A neighbour farther than the worst of a full result heap is not pushed as a candidate: the
// loop would stop on it before expanding anything after it, so instead the loop stops at the
// first candidate that orders after the least such neighbour. Results are the same.
void Hnsw::layer_search(const float* q, float qnorm, std::span<const uint32_t> entries, uint64_t ef, unsigned level,
                        const SearchFilter* filter, std::vector<Cand>& out, Workspace& ws) const {
    out.clear();
    if (ef == 0) return;  // the result heap can hold nothing
    auto& cand = ws.cand_heap;
    auto& res = ws.res_heap;
    cand.clear();
    res.clear();
    // Must precede the first test_and_set, which indexes the marks by slot without a bounds check.
    ws.visited.begin(meta_.size());

    auto offer_result = [&](const Cand& c) REQUIRES_SHARED(nodes_mu_) {
        if (filter && !passes(c.slot, *filter)) return;
        res.push_back(c);
        std::push_heap(res.begin(), res.end(), CandLess{});
        // The heap's front is the farthest result. With ef 2 and 0.3, 0.5 held, offering 0.4
        // evicts 0.5.
        if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end(), CandLess{});
            res.pop_back();
        }
    };

    for (uint32_t e : entries) {
        // kNoSlot is tested first because it is no index into the marks; the marks also drop an
        // entry given twice.
        if (e == kNoSlot || ws.visited.test_and_set(e) || !present(e)) continue;
        float d;
        measure(q, qnorm, &e, 1, &d, ws);
        Cand c{d, e, meta_[e].id};
        cand.push_back(c);
        std::push_heap(cand.begin(), cand.end(), CandGreater{});
        offer_result(c);
    }

    bool pruned = false;
    Cand pruned_min{};
    while (!cand.empty()) {
        std::pop_heap(cand.begin(), cand.end(), CandGreater{});
        Cand c = cand.back();
        cand.pop_back();
        // Also ends the loop on a NaN candidate, which the next test cannot do: a number is never
        // less than NaN, while cand_less orders NaN after pruned_min.
        if (pruned && cand_less(pruned_min, c)) break;
        if (!res.empty() && res.front().d < c.d && res.size() >= ef) break;
        // Such a node is not expanded here, but it keeps its place in the results if it was
        // offered.
        if (meta_[c.slot].level < level) continue;

        ws.batch.clear();
        auto neighbours = list(c.slot, level);
        for (uint32_t n : neighbours) {
            ws.visited.prefetch(n);
            __builtin_prefetch(&meta_[n]);
        }
        for (uint32_t n : neighbours) {
            if (ws.visited.test_and_set(n) || !present(n)) continue;
            ws.batch.push_back(n);
            prefetch_vector(n);
        }
        if (ws.batch.empty()) continue;
        ws.batch_d.resize(ws.batch.size());
        measure(q, qnorm, ws.batch.data(), ws.batch.size(), ws.batch_d.data(), ws);
        for (size_t j = 0; j < ws.batch.size(); ++j) {
            Cand x{ws.batch_d[j], ws.batch[j], meta_[ws.batch[j]].id};
            // Strict, so a tie is still offered: at equal distance the lower id wins, and id 3 can
            // push out id 9.
            if (res.size() >= ef && res.front().d < x.d) {
                if (!pruned || cand_less(x, pruned_min)) pruned_min = x;
                pruned = true;
                continue;
            }
            cand.push_back(x);
            std::push_heap(cand.begin(), cand.end(), CandGreater{});
            offer_result(x);
        }
    }
    out.assign(res.begin(), res.end());
    std::sort(out.begin(), out.end(), CandLess{});
}

std::vector<AnnHit> Hnsw::search(std::span<const float> query, uint64_t k,
                                 const std::optional<SearchFilter>& filter) const {
    std::vector<AnnHit> hits;
    if (k == 0 || query.size() != dims_) return hits;
    UniqueSharedLock nodes_lock(nodes_mu_);
    auto entry = entry_point();
    if (!entry) return hits;
    uint32_t entry_slot = find_slot(entry->first);
    Workspace& ws = workspace();
    float qnorm = metric_ == kMetricCosine ? vector_norm(query.data(), dims_) : 0.0f;
    ws.cur.assign(1, entry_slot);
    // An entry level of 2 searches levels 2 and 1; at 0 the loop is skipped, and the unsigned
    // counter never goes below 0.
    for (unsigned l = entry->second; l >= 1; --l) {
        layer_search(query.data(), qnorm, ws.cur, 1, l, nullptr, ws.w, ws);
        ws.cur.assign(1, ws.w.empty() ? entry_slot : ws.w.front().slot);
    }
    // The beam must be at least k wide to yield k hits: with ef_search_ 32, k 50 searches with 50,
    // while k 10 searches with 32 and is cut to 10 below.
    layer_search(query.data(), qnorm, ws.cur, std::max(ef_search_, k), 0, filter ? &*filter : nullptr, ws.w, ws);
    size_t n = std::min<uint64_t>(k, ws.w.size());
    hits.reserve(n);
    for (size_t i = 0; i < n; ++i) hits.push_back({ws.w[i].id, ws.w[i].d});
    return hits;
}

std::vector<AnnHit> Hnsw::search_layer(std::span<const float> query, std::span<const uint64_t> entries, uint64_t ef,
                                       unsigned level, const std::optional<SearchFilter>& filter) const {
    std::vector<AnnHit> hits;
    if (query.size() != dims_) return hits;
    UniqueSharedLock nodes_lock(nodes_mu_);
    Workspace& ws = workspace();
    ws.cur.clear();
    for (uint64_t id : entries) ws.cur.push_back(find_slot(id));
    float qnorm = metric_ == kMetricCosine ? vector_norm(query.data(), dims_) : 0.0f;
    layer_search(query.data(), qnorm, ws.cur, ef, level, filter ? &*filter : nullptr, ws.w, ws);
    for (const Cand& c : ws.w) hits.push_back({c.id, c.d});
    return hits;
}

}  // namespace orvanel::hnsw

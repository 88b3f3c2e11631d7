// The in-memory engine's vectors: bulk creates and attaches, vector tombstones, and an exact
// cosine-similarity scan in place of an index.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/live_count.h"
#include "engine/memory/mock_engine.h"

namespace orvanel::engine {

namespace {

// Highest score first, equal scores by ascending rid, NaN after every number: the order a
// stable sort of the rid-ordered hits gives, which lets a partial sort pick the first k.
[[gnu::always_inline]] inline bool ranks_before(const AnnHit& a, const AnnHit& b) {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance > b.distance;
    return a.id < b.id;
}

}  // namespace

Result<BulkCreateOutcome> MockEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput> items) {
    const auto started = MonoClock::now();
    BulkCreateOutcome outcome;
    for (size_t i = 0; i < items.size(); ++i) {
        VectorBlobInput& item = items[i];
        if (item.vector.empty()) {
            outcome.failures.push_back({i, std::string(kEmptyVectorText)});
            continue;
        }
        if (auto refused = non_finite_component(item.vector)) {
            outcome.failures.push_back({i, std::move(*refused)});
            continue;
        }
        auto rid = store(item.header, std::move(item.body), nullptr, &item.vector);
        if (rid) {
            outcome.rids.push_back(*rid);
        } else {
            outcome.failures.push_back({i, rid.error().display()});
        }
    }
    outcome.elapsed_micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - started).count());
    return outcome;
}

Result<AttachOutcome> MockEngine::bulk_attach_embeddings(std::vector<EmbeddingInput> items) {
    AttachOutcome outcome;
    SharedLock records(records_mu_);
    Lock vectors(vectors_mu_);
    SharedLock tombstones(tombstones_mu_);
    for (EmbeddingInput& item : items) {
        const uint64_t rid = item.target.raw();
        auto record = records_.find(rid);
        if (item.vector.empty() || non_finite_component(item.vector) || record == records_.end() ||
            tombstones_.contains(rid)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        vectors_.put(rid, item.vector, record->second.header);
        ++outcome.inserted;
    }
    return outcome;
}

Status MockEngine::tombstone_vector_blob(Rid rid) {
    bool counted = false;
    {
        SharedLock records(records_mu_);
        auto it = records_.find(rid.raw());
        counted = it != records_.end() && counted_as_live(it->second.header);
    }
    bool first = false;
    {
        Lock vectors(vectors_mu_);
        if (!vectors_.hide(rid.raw())) return fail(EngineError::record_not_found(rid));
        Lock tombstones(tombstones_mu_);
        first = tombstones_.insert(rid.raw()).second;
    }
    if (first && counted) lower_count(RecordKind::VectorBlob);
    return {};
}

Result<std::vector<AnnHit>> MockEngine::ann_search(std::vector<float> query, uint32_t k, int64_t as_of) {
    std::vector<AnnHit> hits;
    if (query.empty() || k == 0) return hits;
    {
        // A vector is dropped with its record, so every stored one has a live record.
        SharedLock vectors(vectors_mu_);
        hits = vectors_.score_all(query, as_of == 0 ? kLatestAsOf : as_of);
    }
    const size_t keep = std::min<size_t>(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(),
                      [](const AnnHit& a, const AnnHit& b) { return ranks_before(a, b); });
    hits.resize(keep);
    return hits;
}

}  // namespace orvanel::engine

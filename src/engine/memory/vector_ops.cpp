// The in-memory engine's vectors: bulk creates and attaches, vector tombstones, and an exact
// cosine-similarity scan in place of an index.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/memory/mock_engine.h"

namespace orvanel::engine {

namespace {

// Where the filtered search would stand: bucket 65534, position 0.
constexpr uint64_t kPlaceholderHit = uint64_t{0xFFFE} << 48;
// The smallest normal float: a zero vector scores 0 instead of dividing by 0.
constexpr float kNormFloor = 1.1754944e-38f;

// Plain float arithmetic in index order, without fused multiply-adds (this file is built with
// -ffp-contract=off), so that scores are the same on every build. Each norm is its own sum, so
// computing it once per vector and once per query gives the same bits as computing it per pair.
float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}
float norm(std::span<const float> v) { return std::sqrt(dot(v, v)); }

// Highest score first, equal scores by ascending rid, NaN after every number: the order a
// stable sort of the rid-ordered hits gives, which lets a partial sort pick the first k.
bool ranks_before(const AnnHit& a, const AnnHit& b) {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance > b.distance;
    return a.id < b.id;
}

}  // namespace

MockEngine::VectorEntry MockEngine::vector_entry(std::vector<float> values, const RecordHeader& header) {
    const float n = norm(values);
    return VectorEntry{std::move(values), n, header, false};
}

Result<BulkCreateOutcome> MockEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput> items) {
    const auto started = MonoClock::now();
    BulkCreateOutcome outcome;
    for (size_t i = 0; i < items.size(); ++i) {
        VectorBlobInput& item = items[i];
        if (item.vector.empty()) {
            outcome.failures.push_back({i, std::string(kEmptyVectorText)});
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
    std::shared_lock records(records_mu_);
    std::unique_lock vectors(vectors_mu_);
    std::shared_lock tombstones(tombstones_mu_);
    for (EmbeddingInput& item : items) {
        const uint64_t rid = item.target.raw();
        auto record = records_.find(rid);
        if (item.vector.empty() || record == records_.end() || tombstones_.contains(rid)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        vectors_.insert_or_assign(rid, vector_entry(std::move(item.vector), record->second.header));
        ++outcome.inserted;
    }
    return outcome;
}

Status MockEngine::tombstone_vector_blob(Rid rid) {
    bool first = false;
    {
        std::unique_lock vectors(vectors_mu_);
        auto it = vectors_.find(rid.raw());
        if (it == vectors_.end()) return fail(EngineError::record_not_found(rid));
        it->second.tombstoned = true;
        std::unique_lock tombstones(tombstones_mu_);
        first = tombstones_.insert(rid.raw()).second;
    }
    if (first) lower_count(RecordKind::VectorBlob);
    return {};
}

Result<std::vector<AnnHit>> MockEngine::ann_search(std::vector<float> query, uint32_t k, int64_t as_of) {
    std::vector<AnnHit> hits;
    if (query.empty() || k == 0) return hits;
    const int64_t t = as_of == 0 ? kLatestAsOf : as_of;
    const float nq = norm(query);
    {
        // A vector is dropped with its record, so every stored one has a live record.
        std::shared_lock vectors(vectors_mu_);
        hits.reserve(vectors_.size());
        for (const auto& [rid, v] : vectors_) {
            if (v.values.size() != query.size() || v.tombstoned) continue;
            if (!v.header.visible_at(t)) continue;
            hits.push_back({rid, dot(query, v.values) / std::max(v.norm * nq, kNormFloor)});
        }
    }
    const size_t keep = std::min<size_t>(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), ranks_before);
    hits.resize(keep);
    return hits;
}

Result<std::vector<AnnHit>> MockEngine::ann_search_filtered(AnnQuery) {
    return std::vector<AnnHit>{{kPlaceholderHit, 0.0f}};
}

}  // namespace orvanel::engine

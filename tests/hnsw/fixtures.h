// Shared helpers of the vector-index tests: small graphs, a recording node log, clustered data.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "hnsw/distance.h"
#include "hnsw/graph.h"

namespace orvanel::hnsw::testing {

// Builds repeatable inputs for graph tests and the means to check their results. Headers and
// parameters come with defaults, so a test spells out just what it varies; the generated vectors
// can be inserted into a graph and also ranked exhaustively for comparison. The log stands in for
// persistence: it keeps copies of what the graph passes to it, and its public flags steer its
// replies.
inline RecordHeader header_for(uint64_t id, int64_t valid_at = 0, int64_t invalid_at = kOpenInvalidAt) {
    RecordHeader h;
    h.rid = Rid(id);
    h.valid_at = valid_at;
    h.invalid_at = invalid_at;
    h.kind = RecordKind::VectorBlob;
    return h;
}

inline HnswParams params(uint16_t dims, DistanceMetric metric = kMetricEuclidean, uint64_t m = 16) {
    HnswParams p;
    p.dims = dims;
    p.metric = metric;
    p.m = m;
    return p;
}

// Records what the graph hands to its node log.
class RecordingLog : public HnswNodeLog {
public:
    Result<uint64_t> append(const HnswNode& node) override {
        // Recorded before the refusal, so a test can count attempts that failed as well.
        appended.push_back(node);
        if (fail_appends) return fail(EngineError::codec("append refused"));
        return appended.size();
    }
    Result<HnswManifest> write_manifest(uint64_t entry_id, uint8_t entry_level, uint64_t count) override {
        HnswManifest m;
        m.entry_id = entry_id;
        m.entry_level = entry_level;
        m.node_count = count;
        manifests.push_back(m);
        return m;
    }
    bool needs_checkpoint() override { return checkpoint; }
    // Reports dirty once and then clears itself, while the checkpoint flag stays as the test set
    // it.
    bool take_dirty() override { return std::exchange(dirty, false); }

    std::vector<HnswNode> appended;
    std::vector<HnswManifest> manifests;
    bool dirty = true;
    bool checkpoint = false;
    bool fail_appends = false;
};

// Gaussian clusters around random centres: the shape that makes neighbour search non-trivial.
inline std::vector<std::vector<float>> clustered(size_t n, size_t dims, size_t clusters, uint32_t seed) {
    // The centres are drawn first and the rows after them in order, so with equal dims, clusters
    // and seed a smaller n yields the leading rows of a larger set.
    std::mt19937 rng(seed);
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.15f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dims));
    for (auto& c : centres) {
        for (float& x : c) x = wide(rng);
    }
    std::vector<std::vector<float>> out(n, std::vector<float>(dims));
    for (size_t i = 0; i < n; ++i) {
        const auto& c = centres[rng() % clusters];
        for (size_t d = 0; d < dims; ++d) out[i][d] = c[d] + narrow(rng);
    }
    return out;
}

// Ids of the k nearest by exact distance, ties by id.
inline std::vector<uint64_t> brute_force(const std::vector<std::vector<float>>& data, const std::vector<float>& q,
                                         size_t k, DistanceMetric metric) {
    std::vector<std::pair<float, uint64_t>> all;
    // Row i carries id i + 1, so a graph under comparison must be filled with ids from 1. Pairs
    // compare by distance first and id second, which settles ties.
    for (size_t i = 0; i < data.size(); ++i) all.push_back({distance(metric, q, data[i]), i + 1});
    std::partial_sort(all.begin(), all.begin() + std::min(k, all.size()), all.end());
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
    return ids;
}

// Takes its own copy to sort, so that two snapshots can be compared whatever order their nodes
// came in.
inline std::vector<HnswNode> by_id(std::vector<HnswNode> nodes) {
    std::sort(nodes.begin(), nodes.end(), [](const HnswNode& a, const HnswNode& b) { return a.id < b.id; });
    return nodes;
}

}  // namespace orvanel::hnsw::testing

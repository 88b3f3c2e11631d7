// Edges whose JSON body names a node UUID that no node has yet. The placement keeps them here and
// places each one as soon as both of its UUIDs name nodes, so that the order in which an agent
// writes a node and the edges to it does not decide whether they are walked.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "graph/edge_body.h"

namespace orvanel::graph {

class PendingEdges {
public:
    struct Edge {
        RecordHeader header;  // the Edge record's header, times kept current
        EdgeBody body;        // the JSON form
    };

    // Adds the edge, or replaces what it waited for before.
    void add(const RecordHeader& header, EdgeBody body);
    // False when the edge was not waiting.
    bool drop(uint64_t edge);
    // Keeps the header's times in step with the record's, for the edge's placing later.
    void retime(uint64_t edge, int64_t valid_at, int64_t invalid_at);

    const Edge* find(uint64_t edge) const;
    // The edges whose body names `uuid`, in no particular order.
    std::vector<uint64_t> naming(std::string_view uuid) const;
    // Every waiting edge, in no particular order.
    std::vector<uint64_t> all() const;
    uint64_t size() const { return edges_.size(); }

private:
    void unindex(uint64_t edge, const EdgeBody& body);

    absl::flat_hash_map<uint64_t, Edge> edges_;
    absl::flat_hash_map<std::string, absl::flat_hash_set<uint64_t>> by_uuid_;
};

}  // namespace orvanel::graph

// The table of edges that wait for their nodes, indexed by the UUIDs they name.
#include "graph/pending_edges.h"

namespace orvanel::graph {

void PendingEdges::add(const RecordHeader& header, EdgeBody body) {
    drop(header.rid.raw());
    const uint64_t edge = header.rid.raw();
    by_uuid_[body.source_uuid].insert(edge);
    by_uuid_[body.target_uuid].insert(edge);
    edges_.insert_or_assign(edge, Edge{header, std::move(body)});
}

void PendingEdges::unindex(uint64_t edge, const EdgeBody& body) {
    for (const std::string* uuid : {&body.source_uuid, &body.target_uuid}) {
        auto it = by_uuid_.find(*uuid);
        if (it == by_uuid_.end()) continue;
        it->second.erase(edge);
        if (it->second.empty()) by_uuid_.erase(it);
    }
}

bool PendingEdges::drop(uint64_t edge) {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return false;
    unindex(edge, it->second.body);
    edges_.erase(it);
    return true;
}

void PendingEdges::retime(uint64_t edge, int64_t valid_at, int64_t invalid_at) {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return;
    it->second.header.valid_at = valid_at;
    it->second.header.invalid_at = invalid_at;
}

const PendingEdges::Edge* PendingEdges::find(uint64_t edge) const {
    auto it = edges_.find(edge);
    return it == edges_.end() ? nullptr : &it->second;
}

std::vector<uint64_t> PendingEdges::naming(std::string_view uuid) const {
    auto it = by_uuid_.find(absl::string_view(uuid.data(), uuid.size()));
    if (it == by_uuid_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<uint64_t> PendingEdges::all() const {
    std::vector<uint64_t> out;
    out.reserve(edges_.size());
    for (const auto& [edge, _] : edges_) out.push_back(edge);
    return out;
}

}  // namespace orvanel::graph

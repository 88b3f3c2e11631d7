// The table of edges that wait for their nodes, indexed by hashes of the UUIDs they name.
#include "graph/pending_edges.h"

#include <absl/hash/hash.h>

#include <cstring>

namespace orvanel::graph {

PendingEdges::Names::Names(std::string_view source, std::string_view target, std::string_view type)
    : bytes_(new char[kLengths + source.size() + target.size() + type.size()]) {
    char* at = bytes_.get();
    for (std::string_view name : {source, target, type}) {
        const auto n = static_cast<uint32_t>(name.size());
        std::memcpy(at, &n, sizeof n);
        at += sizeof n;
    }
    for (std::string_view name : {source, target, type}) {
        std::memcpy(at, name.data(), name.size());
        at += name.size();
    }
}

uint32_t PendingEdges::Names::length(int i) const {
    uint32_t n = 0;
    std::memcpy(&n, bytes_.get() + i * sizeof n, sizeof n);
    return n;
}

uint64_t PendingEdges::id_hash(std::string_view uuid) {
    return absl::HashOf(uuid);
}

void PendingEdges::add(const RecordHeader& header, const EdgeBody& body) {
    const uint64_t edge = header.rid.raw();
    drop(edge);
    Held held{.valid_at = header.valid_at,
              .invalid_at = header.invalid_at,
              .episode_id = header.episode_id,
              .schema_ver = header.schema_ver,
              .flags = header.flags,
              .names = Names(body.source_uuid, body.target_uuid, body.type_name)};
    by_id_.insert({id_hash(body.source_uuid), edge});
    by_id_.insert({id_hash(body.target_uuid), edge});
    edges_.insert_or_assign(edge, std::move(held));
}

void PendingEdges::unindex(uint64_t edge, const Names& names) {
    by_id_.erase({id_hash(names.source()), edge});
    by_id_.erase({id_hash(names.target()), edge});
}

bool PendingEdges::drop(uint64_t edge) {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return false;
    unindex(edge, it->second.names);
    edges_.erase(it);
    return true;
}

void PendingEdges::retime(uint64_t edge, int64_t valid_at, int64_t invalid_at) {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return;
    it->second.valid_at = valid_at;
    it->second.invalid_at = invalid_at;
}

std::optional<PendingEdges::Edge> PendingEdges::find(uint64_t edge) const {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return std::nullopt;
    const Held& held = it->second;
    RecordHeader header;
    header.rid = Rid(edge);
    header.kind = RecordKind::Edge;
    header.valid_at = held.valid_at;
    header.invalid_at = held.invalid_at;
    header.episode_id = held.episode_id;
    header.schema_ver = held.schema_ver;
    header.flags = held.flags;
    return Edge{header, held.names.source(), held.names.target(), held.names.type()};
}

std::vector<uint64_t> PendingEdges::naming(std::string_view uuid) const {
    std::vector<uint64_t> out;
    const uint64_t hash = id_hash(uuid);
    for (auto it = by_id_.lower_bound({hash, 0}); it != by_id_.end() && it->first == hash; ++it) {
        // Another id of the same hash shares the index key: the edge's own names decide.
        const Names& names = edges_.find(it->second)->second.names;
        if (names.source() == uuid || names.target() == uuid) out.push_back(it->second);
    }
    return out;
}

std::vector<uint64_t> PendingEdges::all() const {
    std::vector<uint64_t> out;
    out.reserve(edges_.size());
    for (const auto& [edge, _] : edges_) out.push_back(edge);
    return out;
}

}  // namespace orvanel::graph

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

void PendingEdges::index(uint64_t hash, uint64_t edge) {
    auto [it, first] = by_id_.try_emplace(hash, edge);
    if (!first && it->second != edge) more_by_id_.insert({hash, edge});
}

void PendingEdges::unindex(uint64_t hash, uint64_t edge) {
    auto it = by_id_.find(hash);
    if (it == by_id_.end()) return;
    if (it->second != edge) {
        more_by_id_.erase({hash, edge});
        return;
    }
    // The first of the further edges of this hash takes the freed place.
    auto more = more_by_id_.lower_bound({hash, 0});
    if (more != more_by_id_.end() && more->first == hash) {
        it->second = more->second;
        more_by_id_.erase(more);
    } else {
        by_id_.erase(it);
    }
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
    const uint64_t source = id_hash(body.source_uuid), target = id_hash(body.target_uuid);
    index(source, edge);
    if (target != source) index(target, edge);
    edges_.insert_or_assign(edge, std::move(held));
}

bool PendingEdges::drop(uint64_t edge) {
    auto it = edges_.find(edge);
    if (it == edges_.end()) return false;
    const Names& names = it->second.names;
    const uint64_t source = id_hash(names.source()), target = id_hash(names.target());
    unindex(source, edge);
    if (target != source) unindex(target, edge);
    edges_.erase(it);
    // A table grown for many edges gives its room back once most of them are gone (a hash table
    // never shrinks by itself); the ordered ones free their nodes as they empty.
    if (by_id_.capacity() > kKeptSlots && by_id_.size() * 4 < by_id_.capacity()) {
        // The names freed meanwhile lie scattered over the allocator's pages. The pages they emptied go
        // back with its other free pages, by jemalloc's decay or the page returner's next return: a
        // walk of the heap here would hold the thread that drops, and every thread allocating beside it.
        by_id_.rehash(0);
    }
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
    auto first = by_id_.find(hash);
    if (first == by_id_.end()) return out;
    // Another id of the same hash shares the index key: the edge's own names decide.
    auto take = [&](uint64_t edge) {
        const Names& names = edges_.find(edge)->second.names;
        if (names.source() == uuid || names.target() == uuid) out.push_back(edge);
    };
    take(first->second);
    for (auto it = more_by_id_.lower_bound({hash, 0}); it != more_by_id_.end() && it->first == hash; ++it)
        take(it->second);
    return out;
}

std::vector<uint64_t> PendingEdges::all() const {
    std::vector<uint64_t> out;
    out.reserve(edges_.size());
    for (const auto& [edge, _] : edges_) out.push_back(edge);
    return out;
}

}  // namespace orvanel::graph

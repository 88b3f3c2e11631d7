// Edges whose JSON body names a node UUID that no node has yet. The placement keeps them here and
// places each one as soon as both of its UUIDs name nodes, so that the order in which an agent
// writes a node and the edges to it does not decide whether they are walked. An edge waits for as
// long as its node takes, so what it holds is kept to the bytes of its names and a few words.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"
#include "graph/edge_body.h"

namespace orvanel::graph {

class PendingEdges {
public:
    // What one waiting edge holds beyond the bytes of its names (its two node ids and its type
    // name): its entry, the index entries that find it by id, and the allocator's overhead,
    // taken over many edges.
    static constexpr uint64_t kFixedBytes = 192;
    // The id index's slots kept however few edges wait; past them it shrinks to fit once it is
    // three quarters empty.
    static constexpr size_t kKeptSlots = 1024;
    // What the table may still hold once the edges that waited in it are all gone.
    static constexpr uint64_t kKeptBytes = kKeptSlots * 32;
    // What a waiting edge of `body` may hold.
    static uint64_t budget(const EdgeBody& body) {
        return kFixedBytes + body.source_uuid.size() + body.target_uuid.size() + body.type_name.size();
    }

    // One waiting edge as held: its header (times kept current) and its names, which stay valid
    // until the edge is dropped or added again.
    struct Edge {
        RecordHeader header;
        std::string_view source_uuid;
        std::string_view target_uuid;
        std::string_view type_name;
    };

    // Adds the edge (a JSON body), or replaces what it waited for before.
    void add(const RecordHeader& header, const EdgeBody& body);
    // False when the edge was not waiting.
    bool drop(uint64_t edge);
    // Keeps the header's times in step with the record's, for the edge's placing later.
    void retime(uint64_t edge, int64_t valid_at, int64_t invalid_at);

    bool contains(uint64_t edge) const { return edges_.contains(edge); }
    std::optional<Edge> find(uint64_t edge) const;
    // The edges whose body names `uuid`, in no particular order.
    std::vector<uint64_t> naming(std::string_view uuid) const;
    // Every waiting edge, in ascending id.
    std::vector<uint64_t> all() const;
    uint64_t size() const { return edges_.size(); }

private:
    // An edge's three names in one allocation: their lengths (u32 each, source, target, type),
    // then their bytes in that order.
    class Names {
    public:
        Names(std::string_view source, std::string_view target, std::string_view type);
        std::string_view source() const { return {text(), length(0)}; }
        std::string_view target() const { return {text() + length(0), length(1)}; }
        std::string_view type() const { return {text() + length(0) + length(1), length(2)}; }

    private:
        static constexpr size_t kLengths = 3 * sizeof(uint32_t);
        uint32_t length(int i) const;
        const char* text() const { return bytes_.get() + kLengths; }

        std::unique_ptr<char[]> bytes_;
    };
    // The record header's fields that a placing needs besides the edge's id (the kind is Edge).
    struct Held {
        int64_t valid_at = 0;
        int64_t invalid_at = 0;
        uint32_t episode_id = 0;
        uint16_t schema_ver = 0;
        uint8_t flags = 0;
        Names names;
    };

    static uint64_t id_hash(std::string_view uuid);
    void index(uint64_t hash, uint64_t edge);
    void unindex(uint64_t hash, uint64_t edge);

    // Ordered by edge id: waiting edges come in id order mostly, which keeps the map's nodes
    // full, and it never holds twice the room it needs, as a hash table just grown does.
    absl::btree_map<uint64_t, Held> edges_;
    // The edges by a hash of each node id they name; the ids themselves are kept once, in the
    // edges' names, and compared there. One edge per hash in `by_id_`, any further ones (the
    // same id named by several edges) in `more_by_id_` as (hash, edge).
    absl::flat_hash_map<uint64_t, uint64_t> by_id_;
    absl::btree_set<std::pair<uint64_t, uint64_t>> more_by_id_;
};

}  // namespace orvanel::graph

// Requests, replies and conversions of the graph RPCs (Traverse, AnnSearch), with the rules
// that fill the replies from engine values. An as-of time of 0 means the latest state here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/ids.h"
#include "engine/queries.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct Snapshot {
    uint32_t horizon_episode_id = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct TraversalRequest {
    uint64_t start_rid = 0;
    std::vector<std::string> edge_types;
    int64_t as_of_micros = 0;
    uint32_t limit = 0;
    int32_t direction = 0;
    uint32_t min_hops = 0;
    uint32_t max_hops = 0;
    std::optional<Snapshot> snapshot;
    bool explain = false;
    uint32_t chunk_size = 0;
    std::vector<uint32_t> edge_kind_discriminants;
    static const wire::MessageTable& table();
    friend bool operator==(const TraversalRequest&, const TraversalRequest&) = default;
};

struct KeyValue {
    std::string key;
    std::string value;
    static const wire::MessageTable& table();
    friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct MetadataFilter {
    std::vector<KeyValue> equals;
    std::optional<uint32_t> schema_ver;
    static const wire::MessageTable& table();
    friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;
};

struct GraphExpansion {
    int32_t direction = 0;
    std::vector<std::string> edge_types;
    int64_t as_of_micros = 0;
    uint32_t per_hit_limit = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const GraphExpansion&, const GraphExpansion&) = default;
};

struct AnnRequest {
    std::vector<float> query;
    uint32_t k = 0;
    int64_t as_of_micros = 0;
    std::optional<MetadataFilter> metadata;
    std::optional<GraphExpansion> expand;
    static const wire::MessageTable& table();
    friend bool operator==(const AnnRequest&, const AnnRequest&) = default;
};

struct AnnHitMsg {
    uint64_t rid = 0;
    float score = 0;  // 0.0 and -0.0 are left out, NaN is written
    static const wire::MessageTable& table();
    friend bool operator==(const AnnHitMsg&, const AnnHitMsg&) = default;
};

struct AnnSearchResponse {
    std::vector<AnnHitMsg> hits;
    static const wire::MessageTable& table();
    friend bool operator==(const AnnSearchResponse&, const AnnSearchResponse&) = default;
};

struct TraversedRecord {
    std::optional<wire::RecordHeaderMsg> header;  // always present in a reply
    Bytes body;
    uint32_t depth = 0;
    uint64_t via_edge_rid = 0;
    std::vector<wire::Property> properties;  // walk path only
    static const wire::MessageTable& table();
    friend bool operator==(const TraversedRecord&, const TraversedRecord&) = default;
};

struct TraversalStep {
    uint32_t max_hops = 0;
    uint32_t direction = 0;
    std::vector<std::string> edge_types;
    uint64_t edges_scanned = 0;
    uint64_t records_returned = 0;
    uint64_t reserved_count = 0;
    uint64_t edges_out_of_time = 0;
    uint64_t elapsed_micros = 0;
    static const wire::MessageTable& table();
    size_t encoded_len() const { return wire::encoded_len(*this); }
    friend bool operator==(const TraversalStep&, const TraversalStep&) = default;
};

struct TraversalExplain {
    uint64_t start_rid = 0;
    std::vector<TraversalStep> steps;
    uint64_t edges_scanned = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TraversalExplain&, const TraversalExplain&) = default;
};

struct TraverseResponse {
    std::vector<TraversedRecord> records;
    std::optional<TraversalExplain> explain;  // written whenever present, even all zero
    static const wire::MessageTable& table();
    friend bool operator==(const TraverseResponse&, const TraverseResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::AnnExpansion;
using engine::AnnHit;
using engine::AnnMetadataFilter;
using engine::AnnQuery;
using engine::Direction;
using engine::StoredRecord;
using engine::TraversalQuery;
using engine::WalkReport;
using engine::WalkVisit;

// ---- conversions -----------------------------------------------------------------------

// 1 stays incoming, 2 both; every other value (0, negative, above 2) walks outgoing edges.
constexpr Direction direction_from_wire(int32_t value) {
    return value == 1 ? Direction::Incoming : value == 2 ? Direction::Both : Direction::Outgoing;
}

// Refuses nothing. Non-empty discriminants replace edge_types by their decimal texts.
TraversalQuery convert_traversal_request(TraversalRequest request);

// Refuses a query with a NaN or infinite component ("vector component <i> is not finite");
// a metadata schema_ver keeps its low 16 bits.
Converted<AnnQuery> convert_ann_request(AnnRequest request);

// ---- filling rules ---------------------------------------------------------------------

// Hits in the engine's order, the distance as score.
AnnSearchResponse ann_search_reply(std::span<const AnnHit> hits);

// The one-hop path: converted maximum hop count 0 and no explanation asked for.
bool traverse_takes_one_hop(uint32_t converted_max_hops, bool explain);
// One record per neighbour with header and body, depth 1, no edge rid, no properties.
TraverseResponse traverse_one_hop_reply(std::vector<StoredRecord> neighbours);
// One record per visit in walk order with its properties; with a report, the explanation
// holds the start rid, one step (records_returned = the visits) and the edges scanned.
TraverseResponse traverse_walk_reply(uint64_t start_rid, std::vector<WalkVisit> visits,
                                     std::optional<WalkReport> report);

}  // namespace orvanel::api

// Requests of the search RPCs (FindByProperty, AnnSearch, Traverse) and the items of the bulk
// and insert request streams; InsertStream's item is wire::GraphRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/messages.h"

namespace orvanel::api {

// The two field-less scope markers of TimeRangeFilter; fields sent inside them are skipped.
struct AsOfScope {
    static const wire::MessageTable& table();
    friend bool operator==(const AsOfScope&, const AsOfScope&) = default;
};
struct AnyTimeScope {
    static const wire::MessageTable& table();
    friend bool operator==(const AnyTimeScope&, const AnyTimeScope&) = default;
};

struct TimeRangeFilter {
    // Oneof `scope`: 1 as_of, 2 overlap, 3 any_time (monostate: no member set).
    using Scope = std::variant<std::monostate, AsOfScope, wire::TimeRange, AnyTimeScope>;
    Scope scope;
    static const wire::MessageTable& table();
    friend bool operator==(const TimeRangeFilter&, const TimeRangeFilter&) = default;
};

struct PropertyPredicate {
    std::string name;
    Bytes value;
    static const wire::MessageTable& table();
    friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

struct FindByPropertyRequest {
    uint32_t record_kind = 0;
    std::string property_name;
    Bytes property_value;
    std::optional<int64_t> as_of_micros;
    std::optional<uint32_t> limit;
    std::optional<TimeRangeFilter> time_range;
    std::vector<PropertyPredicate> extra_predicates;
    std::vector<std::string> projection;
    static const wire::MessageTable& table();
    friend bool operator==(const FindByPropertyRequest&, const FindByPropertyRequest&) = default;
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

struct NodeCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeCreateRequest&, const NodeCreateRequest&) = default;
};

struct EdgeCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    uint64_t stream_index = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const EdgeCreateRequest&, const EdgeCreateRequest&) = default;
};

struct VectorBlobCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    Bytes vector_le_f32;  // 32-bit floats, little-endian; any length decodes
    static const wire::MessageTable& table();
    friend bool operator==(const VectorBlobCreateRequest&, const VectorBlobCreateRequest&) = default;
};

struct RecordCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    std::vector<wire::Property> properties;
    uint64_t stream_index = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RecordCreateRequest&, const RecordCreateRequest&) = default;
};

struct BulkEmbeddingItem {
    uint64_t target_rid = 0;
    std::vector<float> vector;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkEmbeddingItem&, const BulkEmbeddingItem&) = default;
};

}  // namespace orvanel::api

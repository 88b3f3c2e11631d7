// Conversions of the search requests (Traverse, AnnSearch, FindByProperty) into the queries
// that the engine operations take. An as-of time of 0 (or absent) means the latest state here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/convert_common.h"
#include "api/requests_search.h"
#include "core/ids.h"
#include "core/record.h"

namespace orvanel::api {

struct TraversalQuery {
    std::vector<std::string> edge_types;  // the filter on edge-type names
    std::vector<uint32_t> edge_kind_discriminants;
    std::optional<uint32_t> snapshot;  // horizon_episode_id of a present snapshot
    Rid start_rid;
    int64_t as_of = kLatestAsOf;
    uint32_t limit = 0;
    uint32_t min_hops = 0;
    uint32_t max_hops = 0;
    uint32_t chunk_size = 0;
    bool explain = false;
    Direction direction = Direction::Outgoing;
    friend bool operator==(const TraversalQuery&, const TraversalQuery&) = default;
};

struct AnnMetadataFilter {
    std::vector<std::pair<std::string, std::string>> equals;
    std::optional<uint16_t> schema_ver;
    friend bool operator==(const AnnMetadataFilter&, const AnnMetadataFilter&) = default;
};

struct AnnExpansion {
    std::vector<std::string> edge_types;
    int64_t as_of = kLatestAsOf;
    uint32_t per_hit_limit = 0;
    Direction direction = Direction::Outgoing;
    friend bool operator==(const AnnExpansion&, const AnnExpansion&) = default;
};

struct AnnQuery {
    std::vector<float> query;
    std::optional<AnnMetadataFilter> metadata;
    std::optional<AnnExpansion> expansion;
    int64_t as_of = kLatestAsOf;
    uint32_t k = 0;
    friend bool operator==(const AnnQuery&, const AnnQuery&) = default;
};

// The time scope of a find; the engines decide what each selects, the conversion only keeps
// them apart. from and to are set for Overlap only.
struct TimeScope {
    enum class Kind : uint8_t { AsOf = 0, Overlap = 1, AllTime = 2, NotGiven = 3 };
    Kind kind = Kind::NotGiven;
    int64_t from_micros = 0;
    int64_t to_micros = 0;
    friend bool operator==(const TimeScope&, const TimeScope&) = default;
};

struct FindByPropertyQuery {
    TimeScope time_scope;
    std::string property_name;
    Bytes property_value;
    std::vector<std::pair<std::string, Bytes>> extra_predicates;
    std::vector<std::string> projection;
    int64_t as_of = kLatestAsOf;
    uint32_t limit = 0;
    RecordKind kind = RecordKind::Node;
    friend bool operator==(const FindByPropertyQuery&, const FindByPropertyQuery&) = default;
};

// Refuses nothing. Non-empty discriminants replace edge_types by their decimal texts.
TraversalQuery convert_traversal_request(TraversalRequest request);

// Refuses nothing; a metadata schema_ver keeps its low 16 bits.
AnnQuery convert_ann_request(AnnRequest request);

// Refusals in order: "bad kind <kind>", "property_name must not be empty", then an overlap
// whose from is above its to: "TimeRangeFilter.overlap: from_micros (<from>) must be <=
// to_micros (<to>)".
Converted<FindByPropertyQuery> convert_find_by_property_request(FindByPropertyRequest request);

}  // namespace orvanel::api

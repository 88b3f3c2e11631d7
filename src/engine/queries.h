// The values that the engine operations take, made from requests by the conversions of the
// protocol layer: record creates, counts, finds, traversals, vector searches and episodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/conflict_class.h"
#include "core/direction.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/u128.h"

namespace orvanel::engine {

// As-of time of the latest state: only rows that are still valid are seen.
inline constexpr int64_t kLatestAsOf = INT64_MAX;

// The walk's direction as the graph takes it, named here for the interface's callers.
using ::orvanel::Direction;

struct PropertyFilter {
    std::string key;
    TypedValue value;
    friend bool operator==(const PropertyFilter&, const PropertyFilter&) = default;
};

struct CountQuery {
    std::optional<PropertyFilter> filter;
    int64_t as_of = 0;  // as received: 0 stays 0 here
    RecordKind kind = RecordKind::Node;
    friend bool operator==(const CountQuery&, const CountQuery&) = default;
};

struct DeleteByPropertyQuery {
    std::string property_name;
    std::string property_value;  // compared with each value's key text; may be empty
    RecordKind kind = RecordKind::Node;
    friend bool operator==(const DeleteByPropertyQuery&, const DeleteByPropertyQuery&) = default;
};

struct CreateRecordInput {
    Bytes body;
    std::vector<TypedProperty> properties;
    RecordHeader header;
    uint64_t fencing_token = 0;  // 0 = none
    friend bool operator==(const CreateRecordInput&, const CreateRecordInput&) = default;
};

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

// Whether a record's times pass a find's time scope: visible at as_of for a point in time (also
// when no scope was given), [valid_at, invalid_at] meeting [from, to] for an overlap, anything
// for all versions.
inline bool in_time_scope(const RecordHeader& h, const FindByPropertyQuery& q) {
    switch (q.time_scope.kind) {
        case TimeScope::Kind::Overlap:
            return h.valid_at <= q.time_scope.to_micros && h.invalid_at >= q.time_scope.from_micros;
        case TimeScope::Kind::AllTime:
            return true;
        case TimeScope::Kind::AsOf:
        case TimeScope::Kind::NotGiven:
            break;
    }
    return h.visible_at(q.as_of);
}

struct EpisodeInput {
    U128 parent;  // 0 = no parent
    std::string actor;
    std::vector<Rid> subject_rids;
    std::vector<Rid> propagation_rids;
    Bytes payload;
    std::vector<std::string> touched_properties;
    bool compress_payload = false;
    uint8_t intent = 0;
    friend bool operator==(const EpisodeInput&, const EpisodeInput&) = default;
};

// Positions [from, from + count) of the engine's episode list, in recording order; a read of
// them ends early after the row that brings the rows' actors to `bytes`.
struct EpisodeListRange {
    uint64_t from = 0;
    uint64_t count = UINT64_MAX;
    size_t bytes = SIZE_MAX;
    friend bool operator==(const EpisodeListRange&, const EpisodeListRange&) = default;
};

struct EpisodeChainQuery {
    U128 start;
    std::optional<U128> end;  // absent: no end; present and empty on the wire: id 0
    uint32_t limit = 0;
    friend bool operator==(const EpisodeChainQuery&, const EpisodeChainQuery&) = default;
};

struct IntentInput {
    std::string actor;
    std::vector<Rid> subject_rids;
    uint8_t intent = 0;
    friend bool operator==(const IntentInput&, const IntentInput&) = default;
};

// One row that the episode queries yield; the reply side turns it into an EpisodeStreamItem
// (fields 1 to 6: sequence, episode_id_text(id), intent, conflict class, valid_from, actor).
struct EpisodeRow {
    U128 id;
    std::string actor;
    int64_t valid_from = 0;
    uint32_t sequence = 0;
    ConflictClass conflict_class = ConflictClass::None;
    uint8_t intent = 0;
    friend bool operator==(const EpisodeRow&, const EpisodeRow&) = default;
};

}  // namespace orvanel::engine

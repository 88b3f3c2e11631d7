// Requests, replies and conversions of the record queries (FindByProperty, GetTimeline), with
// the rules that fill the replies. Each FindByProperty item is a wire::GraphRecord, filled by
// record_to_proto.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/common.h"
#include "core/record.h"
#include "engine/queries.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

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

struct GetTimelineRequest {
    uint64_t rid = 0;
    std::optional<int64_t> from_micros;  // sent as 0 differs from not sent
    std::optional<int64_t> to_micros;
    static const wire::MessageTable& table();
    friend bool operator==(const GetTimelineRequest&, const GetTimelineRequest&) = default;
};

struct TimelineEntry {
    int64_t valid_at = 0;
    int64_t invalid_at = 0;
    uint32_t kind = 0;
    uint64_t episode_id = 0;
    Bytes body_digest;
    static const wire::MessageTable& table();
    friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

struct GetTimelineResponse {
    uint64_t rid = 0;
    std::vector<TimelineEntry> entries;
    static const wire::MessageTable& table();
    friend bool operator==(const GetTimelineResponse&, const GetTimelineResponse&) = default;
};

// ---- conversions -----------------------------------------------------------------------

using engine::FindByPropertyQuery;
using engine::TimeScope;

// Refusals in order: "bad kind <kind>", "property_name must not be empty", then an overlap
// whose from is above its to: "TimeRangeFilter.overlap: from_micros (<from>) must be <=
// to_micros (<to>)". An as-of time of 0 (or absent) means the latest state.
Converted<FindByPropertyQuery> convert_find_by_property_request(FindByPropertyRequest request);

// ---- filling rules ---------------------------------------------------------------------

// GetTimeline's window: from absent is the smallest time; to absent or 0 the largest.
std::pair<int64_t, int64_t> timeline_window(std::optional<int64_t> from_micros, std::optional<int64_t> to_micros);
// One version: its times, kind, episode id and the BLAKE3 hash of its body.
TimelineEntry timeline_entry(const RecordHeader& header, std::span<const uint8_t> body);
GetTimelineResponse timeline_reply(uint64_t rid, std::vector<TimelineEntry> entries);

}  // namespace orvanel::api

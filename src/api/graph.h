// Replies of the read and search RPCs (LookupByRid, AnnSearch, Traverse, GetTimeline; each
// FindByProperty item is a GraphRecord) and the rules that fill them from engine values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/convert_properties.h"
#include "api/replies_bytes.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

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

// ---- engine values ---------------------------------------------------------------------

using engine::StoredRecord;
using engine::AnnHit;
using engine::WalkVisit;
using engine::WalkReport;

// ---- filling rules ---------------------------------------------------------------------

// LookupByRid: as-of 0 means the latest state. A record that is absent or not visible at the
// as-of time gives the NotFound text "rid <rid>".
std::expected<wire::GraphRecord, std::string> lookup_by_rid_reply(uint64_t rid, int64_t as_of,
                                                                 const StoredRecord* record);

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

// GetTimeline's window: from absent is the smallest time; to absent or 0 the largest.
std::pair<int64_t, int64_t> timeline_window(std::optional<int64_t> from_micros, std::optional<int64_t> to_micros);
// One version: its times, kind, episode id and the BLAKE3 hash of its body.
TimelineEntry timeline_entry(const RecordHeader& header, std::span<const uint8_t> body);
GetTimelineResponse timeline_reply(uint64_t rid, std::vector<TimelineEntry> entries);

}  // namespace orvanel::api

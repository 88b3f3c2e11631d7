// Tables and filling rules of the read and search replies.
#include "api/graph.h"

#include "core/blake3.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

const MessageTable& AnnHitMsg::table() {
    static const MessageTable t("AnnHitMsg", field<&AnnHitMsg::rid>(1, "rid"), field<&AnnHitMsg::score>(2, "score"));
    return t;
}

const MessageTable& AnnSearchResponse::table() {
    static const MessageTable t("AnnSearchResponse", field<&AnnSearchResponse::hits>(1, "hits"));
    return t;
}

const MessageTable& TraversedRecord::table() {
    static const MessageTable t("TraversedRecord",
        field<&TraversedRecord::header>(1, "header"),
        field<&TraversedRecord::body>(2, "body"),
        field<&TraversedRecord::depth>(3, "depth"),
        field<&TraversedRecord::via_edge_rid>(4, "via_edge_rid"),
        field<&TraversedRecord::properties>(5, "properties"));
    return t;
}

const MessageTable& TraversalStep::table() {
    static const MessageTable t("TraversalStep",
        field<&TraversalStep::max_hops>(1, "max_hops"),
        field<&TraversalStep::direction>(2, "direction"),
        field<&TraversalStep::edge_types>(3, "edge_types"),
        field<&TraversalStep::edges_scanned>(4, "edges_scanned"),
        field<&TraversalStep::records_returned>(5, "records_returned"),
        field<&TraversalStep::reserved_count>(6, "reserved_count"),
        field<&TraversalStep::edges_out_of_time>(7, "edges_out_of_time"),
        field<&TraversalStep::elapsed_micros>(8, "elapsed_micros"));
    return t;
}

const MessageTable& TraversalExplain::table() {
    static const MessageTable t("TraversalExplain",
        field<&TraversalExplain::start_rid>(1, "start_rid"),
        field<&TraversalExplain::steps>(2, "steps"),
        field<&TraversalExplain::edges_scanned>(3, "edges_scanned"));
    return t;
}

const MessageTable& TraverseResponse::table() {
    static const MessageTable t("TraverseResponse",
        field<&TraverseResponse::records>(1, "records"),
        field<&TraverseResponse::explain>(2, "explain"));
    return t;
}

const MessageTable& TimelineEntry::table() {
    static const MessageTable t("TimelineEntry",
        field<&TimelineEntry::valid_at>(1, "valid_at"),
        field<&TimelineEntry::invalid_at>(2, "invalid_at"),
        field<&TimelineEntry::kind>(3, "kind"),
        field<&TimelineEntry::episode_id>(4, "episode_id"),
        field<&TimelineEntry::body_digest>(5, "body_digest"));
    return t;
}

const MessageTable& GetTimelineResponse::table() {
    static const MessageTable t("GetTimelineResponse",
        field<&GetTimelineResponse::rid>(1, "rid"),
        field<&GetTimelineResponse::entries>(2, "entries"));
    return t;
}

std::expected<wire::GraphRecord, std::string> lookup_by_rid_reply(uint64_t rid, int64_t as_of,
                                                                 const StoredRecord* record) {
    int64_t t = as_of == 0 ? kOpenInvalidAt : as_of;
    if (!record || !record->header.visible_at(t)) return std::unexpected("rid " + std::to_string(rid));
    return record_to_proto(record->header, record->body, record->properties);
}

AnnSearchResponse ann_search_reply(std::span<const AnnHit> hits) {
    AnnSearchResponse r;
    r.hits.reserve(hits.size());
    for (const auto& h : hits) r.hits.push_back(AnnHitMsg{h.id, h.distance});
    return r;
}

bool traverse_takes_one_hop(uint32_t converted_max_hops, bool explain) {
    return converted_max_hops == 0 && !explain;
}

TraverseResponse traverse_one_hop_reply(std::vector<StoredRecord> neighbours) {
    TraverseResponse r;
    r.records.reserve(neighbours.size());
    for (auto& n : neighbours) {
        TraversedRecord rec;
        rec.header = header_msg(n.header);
        rec.body = std::move(n.body);
        rec.depth = 1;
        r.records.push_back(std::move(rec));
    }
    return r;
}

TraverseResponse traverse_walk_reply(uint64_t start_rid, std::vector<WalkVisit> visits,
                                     std::optional<WalkReport> report) {
    TraverseResponse r;
    r.records.reserve(visits.size());
    for (auto& v : visits) {
        TraversedRecord rec;
        rec.header = header_msg(v.record.header);
        rec.body = std::move(v.record.body);
        rec.depth = v.depth;
        rec.via_edge_rid = v.via_edge ? v.via_edge->raw() : 0;
        rec.properties = properties_to_proto(v.record.properties);
        r.records.push_back(std::move(rec));
    }
    if (report) {
        TraversalStep step;
        step.max_hops = report->max_hops;
        step.direction = static_cast<uint32_t>(report->direction);
        step.edge_types = std::move(report->edge_types);
        step.edges_scanned = report->edges_scanned;
        step.records_returned = r.records.size();
        step.edges_out_of_time = report->edges_out_of_time;
        step.elapsed_micros = report->elapsed_micros;
        TraversalExplain& e = r.explain.emplace();
        e.start_rid = start_rid;
        e.edges_scanned = report->scanned_total;
        e.steps.push_back(std::move(step));
    }
    return r;
}

std::pair<int64_t, int64_t> timeline_window(std::optional<int64_t> from_micros, std::optional<int64_t> to_micros) {
    int64_t from = from_micros.value_or(INT64_MIN);
    int64_t to = to_micros.value_or(0);
    return {from, to == 0 ? INT64_MAX : to};
}

TimelineEntry timeline_entry(const RecordHeader& header, std::span<const uint8_t> body) {
    Blake3Digest digest = blake3(body);
    return TimelineEntry{header.valid_at, header.invalid_at, to_byte(header.kind), header.episode_id,
                         Bytes(digest.begin(), digest.end())};
}

GetTimelineResponse timeline_reply(uint64_t rid, std::vector<TimelineEntry> entries) {
    return GetTimelineResponse{rid, std::move(entries)};
}

}  // namespace orvanel::api

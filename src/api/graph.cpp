// Tables, conversions and filling rules of the graph RPCs.
#include "api/graph.h"

#include <string>

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Declares how the graph messages map to wire tags, turns decoded requests into engine queries,
// and packs engine results back into replies. A traversal request goes through
// convert_traversal_request; traverse_takes_one_hop then says which of the two traverse reply
// builders fits its hop count and explain flag. A vector search goes through convert_ann_request,
// which can refuse, and its hits come back through ann_search_reply. The conversions take their
// request by value and move strings and vectors out of it, so the request is spent afterwards. The
// functions share no mutable state; each table is a constant built once.
const MessageTable& KeyValue::table() {
    // A function-local static is built on the first call, under the language's thread-safe
    // initialisation, and the returned reference stays valid from then on. The other table
    // functions work the same way.
    static const MessageTable t("KeyValue", field<&KeyValue::key>(1, "key"), field<&KeyValue::value>(2, "value"));
    return t;
}

const MessageTable& MetadataFilter::table() {
    // schema_ver is optional in the struct, so convert_ann_request can tell a filter without a
    // version from one that asks for version 0.
    static const MessageTable t("MetadataFilter", field<&MetadataFilter::equals>(1, "equals"),
                                field<&MetadataFilter::schema_ver>(2, "schema_ver"));
    return t;
}

const MessageTable& GraphExpansion::table() {
    static const MessageTable t("GraphExpansion", field<&GraphExpansion::direction>(1, "direction"),
                                field<&GraphExpansion::edge_types>(2, "edge_types"),
                                field<&GraphExpansion::as_of_micros>(3, "as_of_micros"),
                                field<&GraphExpansion::per_hit_limit>(4, "per_hit_limit"));
    return t;
}

const MessageTable& AnnRequest::table() {
    static const MessageTable t("AnnRequest", field<&AnnRequest::query>(1, "query"), field<&AnnRequest::k>(2, "k"),
                                field<&AnnRequest::as_of_micros>(3, "as_of_micros"),
                                field<&AnnRequest::metadata>(4, "metadata"), field<&AnnRequest::expand>(5, "expand"));
    return t;
}

const MessageTable& Snapshot::table() {
    static const MessageTable t("Snapshot", field<&Snapshot::horizon_episode_id>(1, "horizon_episode_id"));
    return t;
}

const MessageTable& TraversalRequest::table() {
    // The number beside each member is its wire tag. Changing or reusing one makes existing peers
    // read the value into another field, so a new member needs a new number.
    static const MessageTable t(
        "TraversalRequest", field<&TraversalRequest::start_rid>(1, "start_rid"),
        field<&TraversalRequest::edge_types>(2, "edge_types"),
        field<&TraversalRequest::as_of_micros>(3, "as_of_micros"), field<&TraversalRequest::limit>(4, "limit"),
        field<&TraversalRequest::direction>(5, "direction"), field<&TraversalRequest::min_hops>(6, "min_hops"),
        field<&TraversalRequest::max_hops>(7, "max_hops"), field<&TraversalRequest::snapshot>(8, "snapshot"),
        field<&TraversalRequest::explain>(9, "explain"), field<&TraversalRequest::chunk_size>(10, "chunk_size"),
        field<&TraversalRequest::edge_kind_discriminants>(11, "edge_kind_discriminants"));
    return t;
}

const MessageTable& AnnHitMsg::table() {
    static const MessageTable t("AnnHitMsg", field<&AnnHitMsg::rid>(1, "rid"), field<&AnnHitMsg::score>(2, "score"));
    return t;
}

const MessageTable& AnnSearchResponse::table() {
    static const MessageTable t("AnnSearchResponse", field<&AnnSearchResponse::hits>(1, "hits"));
    return t;
}

const MessageTable& TraversedRecord::table() {
    static const MessageTable t("TraversedRecord", field<&TraversedRecord::header>(1, "header"),
                                field<&TraversedRecord::body>(2, "body"), field<&TraversedRecord::depth>(3, "depth"),
                                field<&TraversedRecord::via_edge_rid>(4, "via_edge_rid"),
                                field<&TraversedRecord::properties>(5, "properties"));
    return t;
}

const MessageTable& TraversalStep::table() {
    // Tag 6 stays taken by reserved_count although traverse_walk_reply never sets it, so steps
    // built there carry 0 in it.
    static const MessageTable t("TraversalStep", field<&TraversalStep::max_hops>(1, "max_hops"),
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
    static const MessageTable t("TraversalExplain", field<&TraversalExplain::start_rid>(1, "start_rid"),
                                field<&TraversalExplain::steps>(2, "steps"),
                                field<&TraversalExplain::edges_scanned>(3, "edges_scanned"));
    return t;
}

const MessageTable& TraverseResponse::table() {
    static const MessageTable t("TraverseResponse", field<&TraverseResponse::records>(1, "records"),
                                field<&TraverseResponse::explain>(2, "explain"));
    return t;
}

TraversalQuery convert_traversal_request(TraversalRequest request) {
    TraversalQuery out;
    // Exactly one source supplies the edge types; the two lists are never merged. With edge_types
    // {"knows"} and discriminants {3, 7}, the query gets {"3", "7"} and "knows" is dropped.
    if (request.edge_kind_discriminants.empty()) {
        out.edge_types = std::move(request.edge_types);
    } else {
        // The engine looks these texts up like any other edge-type name.
        out.edge_types.reserve(request.edge_kind_discriminants.size());
        for (uint32_t d : request.edge_kind_discriminants) out.edge_types.push_back(std::to_string(d));
    }
    // This move has to follow the loop above, which still reads the vector. Moved earlier, the
    // list would be empty and the query would lose its edge types.
    out.edge_kind_discriminants = std::move(request.edge_kind_discriminants);
    // Presence decides, not the number: a snapshot with horizon 0 is still passed on, while a
    // missing one leaves the query's default.
    if (request.snapshot) out.snapshot = request.snapshot->horizon_episode_id;
    out.start_rid = Rid(request.start_rid);
    out.as_of = as_of_or_latest(request.as_of_micros);
    // The limit, hop counts and chunk size are handed over without a range check. A max_hops of 0
    // stays 0, the value traverse_takes_one_hop tests for.
    out.limit = request.limit;
    out.min_hops = request.min_hops;
    out.max_hops = request.max_hops;
    out.chunk_size = request.chunk_size;
    out.explain = request.explain;
    out.direction = direction_from_wire(request.direction);
    return out;
}

Converted<AnnQuery> convert_ann_request(AnnRequest request) {
    // Runs before anything is moved out of the request, and the text it returns becomes the error.
    // A NaN compares false with every number, so distances computed from one could not be ordered.
    if (auto refused = engine::non_finite_component(request.query)) return std::unexpected(std::move(*refused));
    AnnQuery out;
    out.query = std::move(request.query);
    out.k = request.k;
    out.as_of = as_of_or_latest(request.as_of_micros);
    if (request.metadata) {
        // emplace makes the filter present even when the request's filter has no pairs and no
        // version, so an empty filter remains distinct from no filter.
        AnnMetadataFilter& m = out.metadata.emplace();
        m.equals.reserve(request.metadata->equals.size());
        // Pairs keep the request's order, and a repeated key stays as a separate entry.
        for (auto& kv : request.metadata->equals) m.equals.emplace_back(std::move(kv.key), std::move(kv.value));
        // The cast reduces the number modulo 65536: 7 stays 7, and 65537 becomes 1.
        if (request.metadata->schema_ver) m.schema_ver = static_cast<uint16_t>(*request.metadata->schema_ver);
    }
    if (request.expand) {
        AnnExpansion& e = out.expansion.emplace();
        e.edge_types = std::move(request.expand->edge_types);
        // The expansion has its own as-of time and does not inherit the search's. A search at time
        // 500 whose expansion says 0 still expands over the latest state.
        e.as_of = as_of_or_latest(request.expand->as_of_micros);
        e.per_hit_limit = request.expand->per_hit_limit;
        e.direction = direction_from_wire(request.expand->direction);
    }
    return out;
}

// Copies hits one for one, without sorting, filtering or rescaling, so a score must be read as a
// distance. No hits gives an empty list.
AnnSearchResponse ann_search_reply(std::span<const AnnHit> hits) {
    AnnSearchResponse r;
    r.hits.reserve(hits.size());
    for (const auto& h : hits) r.hits.push_back(AnnHitMsg{h.id, h.distance});
    return r;
}

// Zero hops with an explanation still needs the walk, because only traverse_walk_reply can attach
// one. So (0, false) is true, while (0, true) and (1, false) are both false: an explicit single
// hop also takes the walk.
bool traverse_takes_one_hop(uint32_t converted_max_hops, bool explain) {
    return converted_max_hops == 0 && !explain;
}

// The explanation stays unset, and each record's via_edge_rid and properties keep their defaults.
// Neighbour order is preserved, and bodies are moved rather than copied because the vector is
// owned here.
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
        // A visit that was not reached over an edge gets 0, which is also the field's default, so
        // 0 reads as no edge.
        rec.via_edge_rid = v.via_edge ? v.via_edge->raw() : 0;
        rec.properties = properties_to_proto(v.record.properties);
        r.records.push_back(std::move(rec));
    }
    // Without a report the explanation is absent, not present with zeros. With one, the whole walk
    // is summed up in a single step, however many hops it took.
    if (report) {
        TraversalStep step;
        step.max_hops = report->max_hops;
        // This is the number of the engine's enum after conversion, not the raw request value: a
        // request with direction 9 was turned into Outgoing and is reported as such.
        step.direction = static_cast<uint32_t>(report->direction);
        step.edge_types = std::move(report->edge_types);
        step.edges_scanned = report->edges_scanned;
        // Counts the records already built, so it must stay after the loop; three visits give 3.
        step.records_returned = r.records.size();
        step.edges_out_of_time = report->edges_out_of_time;
        step.elapsed_micros = report->elapsed_micros;
        TraversalExplain& e = r.explain.emplace();
        e.start_rid = start_rid;
        // The total comes from scanned_total, while the step's own edges_scanned comes from the
        // report field of that name. They are separate counters, and neither is computed from the
        // other here.
        e.edges_scanned = report->scanned_total;
        e.steps.push_back(std::move(step));
    }
    return r;
}

}  // namespace orvanel::api

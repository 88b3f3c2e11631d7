// Search request conversions.
#include "api/convert_search.h"

#include <string>

#include "engine/values.h"

namespace orvanel::api {

namespace {
// Only exactly 0 stands for the latest state. Negative times pass through unchanged.
int64_t as_of_or_latest(int64_t as_of) { return as_of == 0 ? kLatestAsOf : as_of; }
}  // namespace

TraversalQuery convert_traversal_request(TraversalRequest request) {
    TraversalQuery out;
    // Either list can name the edges, but only one is used: discriminants {3, 7} give edge_types
    // {"3", "7"} and the request's own names are dropped. With no discriminants the names are
    // moved over as sent.
    if (request.edge_kind_discriminants.empty()) {
        out.edge_types = std::move(request.edge_types);
    } else {
        // The engine looks these texts up like any other edge-type name.
        out.edge_types.reserve(request.edge_kind_discriminants.size());
        for (uint32_t d : request.edge_kind_discriminants) out.edge_types.push_back(std::to_string(d));
    }
    // Moved only after the loop above has read the numbers. The engine query carries them in both
    // forms, as numbers here and as texts in edge_types.
    out.edge_kind_discriminants = std::move(request.edge_kind_discriminants);
    // Without a snapshot in the request, out.snapshot keeps its default.
    if (request.snapshot) out.snapshot = request.snapshot->horizon_episode_id;
    out.start_rid = Rid(request.start_rid);
    out.as_of = as_of_or_latest(request.as_of_micros);
    out.limit = request.limit;
    out.min_hops = request.min_hops;
    out.max_hops = request.max_hops;
    out.chunk_size = request.chunk_size;
    out.explain = request.explain;
    out.direction = direction_from_wire(request.direction);
    return out;
}

Converted<AnnQuery> convert_ann_request(AnnRequest request) {
    // The check reads the vector in place, so it must run before the move below empties it. The
    // returned text, if there is one, becomes the refusal.
    if (auto refused = engine::non_finite_component(request.query)) return std::unexpected(std::move(*refused));
    AnnQuery out;
    out.query = std::move(request.query);
    out.k = request.k;
    out.as_of = as_of_or_latest(request.as_of_micros);
    // A metadata message that is present but empty still creates a filter, one without conditions.
    // An absent message creates none.
    if (request.metadata) {
        AnnMetadataFilter& m = out.metadata.emplace();
        m.equals.reserve(request.metadata->equals.size());
        for (auto& kv : request.metadata->equals) m.equals.emplace_back(std::move(kv.key), std::move(kv.value));
        // Assigned only when sent, so a schema_ver of 0 stays distinct from no schema_ver. A
        // larger number is cut: 65538 filters for 2.
        if (request.metadata->schema_ver) m.schema_ver = static_cast<uint16_t>(*request.metadata->schema_ver);
    }
    if (request.expand) {
        AnnExpansion& e = out.expansion.emplace();
        e.edge_types = std::move(request.expand->edge_types);
        // The expansion has its own as-of time. A 0 here means the latest state, even when the
        // search itself asks for an earlier one.
        e.as_of = as_of_or_latest(request.expand->as_of_micros);
        e.per_hit_limit = request.expand->per_hit_limit;
        e.direction = direction_from_wire(request.expand->direction);
    }
    return out;
}

Converted<FindByPropertyQuery> convert_find_by_property_request(FindByPropertyRequest request) {
    auto kind = record_kind_from_wire(request.record_kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    if (request.property_name.empty()) return std::unexpected("property_name must not be empty");

    FindByPropertyQuery out;
    out.kind = *kind;
    // An absent time becomes 0 and then the latest state, so absent and 0 are the same request. An
    // absent limit likewise becomes 0.
    out.as_of = as_of_or_latest(request.as_of_micros.value_or(0));
    out.limit = request.limit.value_or(0);
    // No filter, a filter without a member and the as_of member are one query.
    out.time_scope.kind = TimeScope::Kind::AsOf;
    // Only the other two members change the scope set above: a TimeRange gives Overlap with both
    // bounds, and AnyTimeScope gives AllTime.
    if (request.time_range) {
        const auto& scope = request.time_range->scope;
        if (const auto* r = std::get_if<wire::TimeRange>(&scope)) {
            // Equal bounds pass, so 5 to 5 is accepted and 6 to 5 is refused.
            // convert_query_episodes_request is stricter and refuses equal bounds.
            if (r->from_micros > r->to_micros)
                return std::unexpected("TimeRangeFilter.overlap: from_micros (" + std::to_string(r->from_micros) +
                                       ") must be <= to_micros (" + std::to_string(r->to_micros) + ")");
            out.time_scope = {TimeScope::Kind::Overlap, r->from_micros, r->to_micros};
        } else if (std::holds_alternative<AnyTimeScope>(scope)) {
            out.time_scope.kind = TimeScope::Kind::AllTime;
        }
    }
    out.property_name = std::move(request.property_name);
    out.property_value = std::move(request.property_value);
    out.extra_predicates.reserve(request.extra_predicates.size());
    for (auto& p : request.extra_predicates) out.extra_predicates.emplace_back(std::move(p.name), std::move(p.value));
    out.projection = std::move(request.projection);
    return out;
}

}  // namespace orvanel::api

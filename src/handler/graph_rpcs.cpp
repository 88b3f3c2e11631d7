// Traverse and AnnSearch: reads over the graph read-view and the vector index.
#include "api/graph.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

namespace {

// A metadata filter with neither an equality nor a schema version filters nothing; an
// expansion filters even with every field at its default.
bool asks_for_filter(const engine::AnnQuery& query) {
    if (query.expansion) return true;
    return query.metadata && (!query.metadata->equals.empty() || query.metadata->schema_ver.has_value());
}

// Neither engine can honour a filter: vector blobs carry no properties for an equality to
// match, and a hit has no form for the records an expansion would add. Answering the plain
// search instead would hand back hits that fail the filter, so the request is refused.
constexpr const char* kFilterRefused =
    "ann_search: metadata filters and graph expansion are not supported; send the query without them";

}  // namespace

rpc::Outcome<api::TraverseResponse> Handler::traverse(transport::CallContext& call, api::TraversalRequest request) {
    auto admitted = admit<rpc::Method::Traverse>(call);
    if (!admitted) return std::move(admitted).error();
    engine::TraversalQuery query = api::convert_traversal_request(std::move(request));

    if (!api::traverse_takes_one_hop(query.max_hops, query.explain)) {
        // The walk is counted apart and never timed or observed.
        frame::count_request(frame::RequestLabel::TraverseWalk);
        const Rid start = query.start_rid;
        return frame::answer<api::TraverseResponse>(
            deps_.engine->traverse_walk(std::move(query)), [start](engine::WalkResult walk) {
                return api::traverse_walk_reply(start.raw(), std::move(walk.visits), std::move(walk.report));
            });
    }

    const int64_t as_of = query.as_of;
    auto started = MonoClock::now();
    admitted->count();
    auto neighbours = deps_.engine->traverse(query.start_rid, std::move(query.edge_types), as_of, query.limit);
    if (!neighbours) return layers::engine_error_to_status(neighbours.error());
    frame::observe_query_shape(frame::QueryShapeKind::Traverse, as_of, neighbours->size(),
                               frame::seconds_since(started));
    return rpc::reply(api::traverse_one_hop_reply(std::move(*neighbours)));
}

rpc::Outcome<api::AnnSearchResponse> Handler::ann_search(transport::CallContext& call, api::AnnRequest request) {
    auto admitted = admit<rpc::Method::AnnSearch>(call);
    if (!admitted) return std::move(admitted).error();
    auto converted = api::convert_ann_request(std::move(request));
    if (!converted) return frame::invalid_argument(std::move(converted).error());
    engine::AnnQuery query = std::move(*converted);
    if (asks_for_filter(query)) return transport::RpcStatus::make(transport::Code::Unimplemented, kFilterRefused);
    const int64_t as_of = query.as_of;
    auto started = MonoClock::now();
    admitted->count();
    auto hits = deps_.engine->ann_search(std::move(query.query), query.k, as_of);
    if (!hits) return layers::engine_error_to_status(hits.error());
    frame::observe_query_shape(frame::QueryShapeKind::AnnSearch, as_of, hits->size(), frame::seconds_since(started));
    return rpc::reply(api::ann_search_reply(*hits));
}

}  // namespace orvanel::handler

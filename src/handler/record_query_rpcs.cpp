// FindByProperty and GetTimeline: reads that select records of the default database by a
// property or a time window.
#include "api/convert_properties.h"
#include "api/convert_search.h"
#include "api/replies_read.h"
#include "handler/frame.h"
#include "handler/handler.h"
#include "handler/reply_stream.h"
#include "wire/codec.h"

namespace orvanel::handler {

rpc::StreamOutcome Handler::find_by_property(rpc::CallContext& call, api::FindByPropertyRequest request) {
    if (auto refused = permit(rpc::Method::FindByProperty, call)) return std::move(*refused);
    auto query = api::convert_find_by_property_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    const int64_t as_of = query->as_of;
    auto started = MonoClock::now();
    frame::count_request(frame::RequestLabel::FindByProperty);
    auto found = engine_->find_by_property(std::move(*query));
    if (!found) return layers::engine_error_to_status(found.error());
    // The whole result is observed before its first item leaves.
    frame::observe_query_shape(frame::QueryShapeKind::FindByProperty, as_of, found->size(),
                               frame::seconds_since(started));
    return feed_reply_stream(encode_each(std::move(*found), [](engine::StoredRecord record) {
        return wire::encode(api::record_to_proto(record.header, record.body, record.properties));
    }));
}

rpc::Outcome<api::GetTimelineResponse> Handler::get_timeline(rpc::CallContext& call, api::GetTimelineRequest request) {
    if (auto refused = permit(rpc::Method::GetTimeline, call)) return std::move(*refused);
    const auto [from, to] = api::timeline_window(request.from_micros, request.to_micros);
    auto started = MonoClock::now();
    frame::count_request(frame::RequestLabel::GetTimeline);
    auto versions = engine_->get_timeline(Rid{request.rid}, from, to);
    if (!versions) return layers::engine_error_to_status(versions.error());
    // The upper bound stands for the as-of time: the window looks back from it.
    frame::observe_query_shape(frame::QueryShapeKind::GetTimeline, to, versions->size(),
                               frame::seconds_since(started));
    std::vector<api::TimelineEntry> entries;
    entries.reserve(versions->size());
    for (const auto& v : *versions) entries.push_back(api::timeline_entry(v.header, v.body));
    return rpc::reply(api::timeline_reply(request.rid, std::move(entries)));
}

}  // namespace orvanel::handler

// PublishIntent and GetNodeState: the two coordination calls that the engine answers.
#include "api/intent.h"
#include "core/log.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

rpc::Outcome<api::PublishIntentResponse> Handler::publish_intent(transport::CallContext& call, wire::Intent request) {
    auto admitted = admit<rpc::Method::PublishIntent>(call);
    if (!admitted) return std::move(admitted).error();
    auto input = api::convert_intent(std::move(request));
    if (!input) return frame::invalid_argument(std::move(input).error());
    admitted->count();
    // Pending: counted before the engine answers, whatever it answers.
    layers::count_intent_published();
    // The span stays current while the engine runs (on this thread), so its events carry it.
    log::Span span(log::Level::Info, "orvanel_grpc::handler", "episode",
                   {{"actor", input->actor}, {"intent", input->intent}});
    log::info("orvanel::episode", "intent_published");
    auto published = deps_.engine->publish_intent(std::move(*input));
    if (!published) return layers::engine_error_to_status(published.error());
    layers::count_episode_recorded(published->conflict_class);
    return rpc::reply(api::publish_intent_reply(published->intent_id, published->conflict_class));
}

rpc::Outcome<api::NodeStateResponse> Handler::get_node_state(transport::CallContext& call,
                                                             api::NodeStateRequest request) {
    auto admitted = admit<rpc::Method::GetNodeState>(call);
    if (!admitted) return std::move(admitted).error();
    auto started = MonoClock::now();
    admitted->count();
    auto state = deps_.engine->get_node_state(Rid{request.rid});
    if (!state) return layers::engine_error_to_status(state.error());
    const coord::NodeStateSnapshot* snapshot = *state ? &**state : nullptr;
    auto reply = api::node_state_reply(request.rid, snapshot);
    // As of now: the node's state has no time of its own.
    frame::observe_query_shape(frame::QueryShapeKind::GetNodeState, 0, snapshot ? 1 : 0, frame::seconds_since(started));
    return rpc::reply(std::move(reply));
}

}  // namespace orvanel::handler

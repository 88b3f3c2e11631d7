// Tables, conversion and filling rules of the intent RPCs.
#include "api/intent.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Maps the intent and node-state messages to wire tags, checks a published intent before the
// engine sees it, and builds both replies. A publish request passes through convert_intent, and
// the resulting id and conflict class are wrapped by publish_intent_reply. A node-state reply is
// copied out of a coordination snapshot by node_state_reply, which renumbers lease and intent
// kinds through node_state_wire_kind. The snapshot is only read, and nothing is kept between calls
// apart from the constant tables.
const MessageTable& NodeStateRequest::table() {
    static const MessageTable t(
        "NodeStateRequest", field<&NodeStateRequest::rid>(1, "rid"),
        field<&NodeStateRequest::include_blast_radius_summary>(2, "include_blast_radius_summary"),
        field<&NodeStateRequest::session_id>(3, "session_id"));
    return t;
}

const MessageTable& PublishIntentResponse::table() {
    static const MessageTable t("PublishIntentResponse", field<&PublishIntentResponse::intent_id>(1, "intent_id"),
                                field<&PublishIntentResponse::conflict_class>(2, "conflict_class"));
    return t;
}

const MessageTable& NodeStateMarker::table() {
    static const MessageTable t("NodeStateMarker", field<&NodeStateMarker::marker_id>(1, "marker_id"),
                                field<&NodeStateMarker::marker_value>(2, "marker_value"),
                                field<&NodeStateMarker::reserved_3>(3, "reserved_3"));
    return t;
}

const MessageTable& NodeStateSummary::table() {
    static const MessageTable t("NodeStateSummary", field<&NodeStateSummary::summary_kind>(1, "summary_kind"),
                                field<&NodeStateSummary::summary_score>(2, "summary_score"),
                                field<&NodeStateSummary::summary_count_a>(3, "summary_count_a"),
                                field<&NodeStateSummary::summary_count_b>(4, "summary_count_b"));
    return t;
}

const MessageTable& NodeStateResponse::table() {
    // reserved_8 and reserved_9 hold their tags but are not set by node_state_reply, so they stay
    // 0 in its replies.
    static const MessageTable t(
        "NodeStateResponse", field<&NodeStateResponse::current_lease>(1, "current_lease"),
        field<&NodeStateResponse::intents>(2, "intents"), field<&NodeStateResponse::marker>(3, "marker"),
        field<&NodeStateResponse::value_a>(4, "value_a"), field<&NodeStateResponse::kind_code>(5, "kind_code"),
        field<&NodeStateResponse::value_b>(6, "value_b"), field<&NodeStateResponse::event_ids>(7, "event_ids"),
        field<&NodeStateResponse::reserved_8>(8, "reserved_8"), field<&NodeStateResponse::reserved_9>(9, "reserved_9"),
        field<&NodeStateResponse::summary>(10, "summary"));
    return t;
}

Converted<IntentInput> convert_intent(wire::Intent intent) {
    // The check must come before the cast to uint8_t below, which would turn 257 into 1 and let a
    // wrong number pass as another intent.
    if (!valid_intent(intent.intent)) return bad_intent(intent.intent);
    // Designated initialisers must follow the member order of IntentInput, so reordering that
    // struct breaks this line at compile time.
    return IntentInput{
        .actor = std::move(intent.actor),
        .subject_rids = rids_from_wire(intent.subject_rids),
        .intent = static_cast<uint8_t>(intent.intent),
    };
}

PublishIntentResponse publish_intent_reply(uint64_t intent_id, ConflictClass conflict_class) {
    return PublishIntentResponse{intent_id, static_cast<uint32_t>(conflict_class)};
}

// The lookup is a permutation of 0 to 9, so no two kinds collapse into one: 0 becomes 2, 3 becomes
// 5, 7 becomes 0, and 200 passes as 200. Apply it exactly once, since a second pass would turn
// that 2 into 3. The bound must match the array's length.
uint32_t node_state_wire_kind(uint8_t snapshot_kind) {
    static constexpr uint8_t table[10] = {2, 1, 3, 5, 4, 6, 7, 0, 8, 9};
    return snapshot_kind < 10 ? table[snapshot_kind] : snapshot_kind;
}

NodeStateResponse node_state_reply(uint64_t rid, const coord::NodeStateSnapshot* snapshot) {
    NodeStateResponse r;
    // Both are created before the null check, so they are present on every path and the code below
    // can dereference them without testing.
    r.current_lease.emplace();
    r.marker.emplace();
    if (!snapshot) return r;
    const coord::NodeStateSnapshot& s = *snapshot;
    // Without a lease the reply's lease keeps its defaults, so even subject_rid stays 0 rather
    // than repeating the requested rid.
    if (s.lease) {
        LeaseInfo& lease = *r.current_lease;
        lease.session_id = id_bytes(s.lease->session_id);
        lease.subject_rid = rid;
        // The kind is renumbered here, whereas lease_reply_from_lease copies it as is. Acquisition
        // time, renewability and parent intent are not filled on this path.
        lease.intent_kind = node_state_wire_kind(s.lease->kind);
        lease.expires_at_micros = s.lease->expires_at_micros;
        lease.fencing_token = s.lease->fencing_token;
    }
    r.intents.reserve(s.intents.size());
    for (const auto& rec : s.intents) {
        // Only actor, kind and touched properties are carried over; the intent's subject_rids stay
        // empty.
        wire::Intent intent;
        intent.actor = rec.actor;
        intent.intent = node_state_wire_kind(rec.kind);
        intent.touched_properties = rec.touched_properties;
        r.intents.push_back(std::move(intent));
    }
    if (s.anchor) {
        r.marker->marker_id = id_bytes(s.anchor->anchor_id);
        r.marker->marker_value = s.anchor->anchor_number;
    }
    r.value_a = s.word_a;
    r.kind_code = s.code;
    r.value_b = s.word_b;
    for (const auto& id : s.ids) r.event_ids.push_back(id_bytes(id));
    // Unlike the lease and marker, a missing summary stays absent. The snapshot alone decides
    // this; the request's include flag is not consulted here.
    if (s.summary)
        r.summary = NodeStateSummary{s.summary->kind, s.summary->score, s.summary->count_a, s.summary->count_b};
    return r;
}

}  // namespace orvanel::api

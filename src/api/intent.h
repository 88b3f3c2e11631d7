// Requests, replies and conversions of the intent RPCs (PublishIntent, GetNodeState), with the
// rules that fill the replies. PublishIntent's request is wire::Intent itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "api/common.h"
#include "coord/node_state.h"
#include "core/conflict_class.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

// GetNodeState's request.
struct NodeStateRequest {
    uint64_t rid = 0;
    bool include_blast_radius_summary = false;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateRequest&, const NodeStateRequest&) = default;
};

struct PublishIntentResponse {
    uint64_t intent_id = 0;
    uint32_t conflict_class = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PublishIntentResponse&, const PublishIntentResponse&) = default;
};

struct NodeStateMarker {
    Bytes marker_id;
    uint32_t marker_value = 0;
    uint64_t reserved_3 = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateMarker&, const NodeStateMarker&) = default;
};

struct NodeStateSummary {
    uint32_t summary_kind = 0;
    float summary_score = 0;
    uint32_t summary_count_a = 0;
    uint32_t summary_count_b = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateSummary&, const NodeStateSummary&) = default;
};

struct NodeStateResponse {
    std::optional<LeaseInfo> current_lease;  // always present in a reply
    std::vector<wire::Intent> intents;
    std::optional<NodeStateMarker> marker;  // always present in a reply
    uint64_t value_a = 0;
    int32_t kind_code = 0;
    uint64_t value_b = 0;
    std::vector<Bytes> event_ids;
    uint64_t reserved_8 = 0;
    uint64_t reserved_9 = 0;
    std::optional<NodeStateSummary> summary;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateResponse&, const NodeStateResponse&) = default;
};

// ---- conversions -----------------------------------------------------------------------

using engine::IntentInput;

// "bad intent <intent>"; touched_properties never reach the engine.
Converted<IntentInput> convert_intent(wire::Intent intent);

// ---- filling rules ---------------------------------------------------------------------

PublishIntentResponse publish_intent_reply(uint64_t intent_id, ConflictClass conflict_class);

// The kind table from a snapshot kind index 0..9 to the wire intent kind; other bytes pass.
uint32_t node_state_wire_kind(uint8_t snapshot_kind);
// Without a snapshot: an empty lease and an empty marker, nothing else.
NodeStateResponse node_state_reply(uint64_t rid, const coord::NodeStateSnapshot* snapshot);

}  // namespace orvanel::api

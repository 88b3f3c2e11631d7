// Tables, publishers and subscriber rules of Subscribe and the change feed.
#include "api/feed.h"

#include <algorithm>

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

// The table is a function-local static, so it is built once, on the first call, with
// initialization that C++ makes safe across threads; later calls return a reference to the same
// object, which stays valid until program exit. Each entry ties a member to its field number, so
// renaming a member leaves the encoding alone while changing a number does not.
const MessageTable& SubscribeRequest::table() {
    static const MessageTable t(
        "SubscribeRequest", field<&SubscribeRequest::rids>(1, "rids"),
        field<&SubscribeRequest::type_ids>(2, "type_ids"), field<&SubscribeRequest::actor_globs>(3, "actor_globs"),
        field<&SubscribeRequest::intents>(4, "intents"), field<&SubscribeRequest::resume_cursor>(5, "resume_cursor"),
        field<&SubscribeRequest::session_id>(6, "session_id"),
        field<&SubscribeRequest::channel_capacity>(7, "channel_capacity"));
    return t;
}

const MessageTable& EpisodeRecordedEvent::table() {
    static const MessageTable t("EpisodeRecordedEvent", field<&EpisodeRecordedEvent::episode_id>(1, "episode_id"),
                                field<&EpisodeRecordedEvent::sequence>(2, "sequence"),
                                field<&EpisodeRecordedEvent::actor>(3, "actor"),
                                field<&EpisodeRecordedEvent::intent>(4, "intent"),
                                field<&EpisodeRecordedEvent::subject_rids>(5, "subject_rids"),
                                field<&EpisodeRecordedEvent::recorded_at_micros>(6, "recorded_at_micros"),
                                field<&EpisodeRecordedEvent::conflict_class>(7, "conflict_class"),
                                field<&EpisodeRecordedEvent::payload>(8, "payload"));
    return t;
}

const MessageTable& ConflictResolvedEvent::table() {
    static const MessageTable t("ConflictResolvedEvent", field<&ConflictResolvedEvent::session_id>(1, "session_id"),
                                field<&ConflictResolvedEvent::subject_rid>(2, "subject_rid"),
                                field<&ConflictResolvedEvent::action>(3, "action"),
                                field<&ConflictResolvedEvent::outcome_ulid>(4, "outcome_ulid"));
    return t;
}

const MessageTable& RecordCreatedEvent::table() {
    static const MessageTable t(
        "RecordCreatedEvent", field<&RecordCreatedEvent::rid>(1, "rid"), field<&RecordCreatedEvent::kind>(2, "kind"),
        field<&RecordCreatedEvent::valid_at>(3, "valid_at"), field<&RecordCreatedEvent::type_id>(4, "type_id"),
        field<&RecordCreatedEvent::rid_bytes>(5, "rid_bytes"));
    return t;
}

// Alternatives 3, 4 and 5 of SubscribeEvent::Event share this type and table, so only the variant
// index tells them apart; std::get or std::get_if by type would not compile for them.
const MessageTable& LeaseEventBody::table() {
    static const MessageTable t("LeaseEventBody", field<&LeaseEventBody::lease>(1, "lease"));
    return t;
}

const MessageTable& Event2Body::table() {
    static const MessageTable t("Event2Body", field<&Event2Body::e2_bytes_a>(1, "e2_bytes_a"),
                                field<&Event2Body::e2_bytes_b>(2, "e2_bytes_b"),
                                field<&Event2Body::e2_code>(3, "e2_code"), field<&Event2Body::e2_rids>(4, "e2_rids"),
                                field<&Event2Body::e2_class>(5, "e2_class"));
    return t;
}

const MessageTable& Event6Body::table() {
    static const MessageTable t("Event6Body", field<&Event6Body::e6_value_a>(1, "e6_value_a"),
                                field<&Event6Body::e6_value_b>(2, "e6_value_b"),
                                field<&Event6Body::e6_code>(3, "e6_code"));
    return t;
}

const MessageTable& Event9Body::table() {
    static const MessageTable t(
        "Event9Body", field<&Event9Body::e9_code>(1, "e9_code"), field<&Event9Body::e9_value_a>(2, "e9_value_a"),
        field<&Event9Body::e9_value_b>(3, "e9_value_b"), field<&Event9Body::e9_value_c>(4, "e9_value_c"));
    return t;
}

// In each oneof entry the template argument is the index in Event and the first call argument is
// the field number. They part only at alternative 10, which takes field 11 because the cursor
// holds 10.
const MessageTable& SubscribeEvent::table() {
    // The variant goes out before the cursor: the table lists the oneof first.
    static const MessageTable t(
        "SubscribeEvent", oneof<&SubscribeEvent::event, 1>(1, "event"), oneof<&SubscribeEvent::event, 2>(2, "event"),
        oneof<&SubscribeEvent::event, 3>(3, "event"), oneof<&SubscribeEvent::event, 4>(4, "event"),
        oneof<&SubscribeEvent::event, 5>(5, "event"), oneof<&SubscribeEvent::event, 6>(6, "event"),
        oneof<&SubscribeEvent::event, 7>(7, "event"), oneof<&SubscribeEvent::event, 8>(8, "event"),
        oneof<&SubscribeEvent::event, 9>(9, "event"), oneof<&SubscribeEvent::event, 10>(11, "event"),
        field<&SubscribeEvent::cursor>(10, "cursor"));
    return t;
}

// The episode comes in by value so that its actor and payload can be moved into the event instead
// of copied.
SubscribeEvent episode_recorded_event(RecordedEpisode episode, uint64_t recorded_at_micros) {
    EpisodeRecordedEvent e;
    e.episode_id = u128_le_bytes(episode.id);
    e.sequence = episode.sequence;
    e.actor = std::move(episode.actor);
    e.intent = episode.intent;
    e.subject_rids.reserve(episode.subject_rids.size());
    for (Rid r : episode.subject_rids) e.subject_rids.push_back(r.raw());
    e.recorded_at_micros = recorded_at_micros;
    e.conflict_class = static_cast<int32_t>(episode.conflict_class);
    e.payload = std::move(episode.payload);
    // Copied before e is moved: braced initializers run left to right, so reading episode_id
    // inside the return would find it already moved from.
    Bytes cursor = e.episode_id;
    // The bare event converts to alternative 1 because EpisodeRecordedEvent occurs only once in
    // the variant.
    return SubscribeEvent{std::move(e), std::move(cursor)};
}

SubscribeEvent record_created_event(Rid rid, uint8_t kind, int64_t valid_at) {
    // Values go in by position, so reordering the struct's members changes what is sent. The cast
    // is required because braces refuse signed to unsigned narrowing; a valid_at of -1 goes out as
    // 2^64 - 1. The 0 is type_id, which SubscriptionFilter::matches tests as the intent code, so a
    // non-empty intent list passes these events only if it contains 0.
    RecordCreatedEvent e{rid.raw(), kind, static_cast<uint64_t>(valid_at), 0, u64_le_bytes(rid.raw())};
    Bytes cursor = e.rid_bytes;
    return SubscribeEvent{SubscribeEvent::Event(std::in_place_index<SubscribeEvent::kRecordCreated>, std::move(e)),
                          std::move(cursor)};
}

// An update_seq of 258 gives the cursor 02 01 followed by six zero bytes. With the lowest byte
// first, comparing cursors byte by byte does not follow numeric order: 256 would sort before 1.
SubscribeEvent doc_updated_event(Bytes doc_id, uint64_t client_id, uint64_t update_seq, Bytes update,
                                 uint64_t published_at_micros) {
    YDocUpdateEvent e{std::move(doc_id), client_id, update_seq, std::move(update), published_at_micros};
    return SubscribeEvent{SubscribeEvent::Event(std::in_place_index<SubscribeEvent::kDocUpdated>, std::move(e)),
                          u64_le_bytes(update_seq)};
}

SubscribeEvent conflict_resolved_event(Bytes session_id, uint64_t subject_rid, int32_t action, U128 outcome_ulid) {
    ConflictResolvedEvent e{std::move(session_id), subject_rid, action, u128_le_bytes(outcome_ulid)};
    // The copy must come before e is moved into the variant below.
    Bytes cursor = e.outcome_ulid;
    return SubscribeEvent{SubscribeEvent::Event(std::in_place_index<SubscribeEvent::kConflictResolved>, std::move(e)),
                          std::move(cursor)};
}

// Linear search that returns false for an empty list, so callers test for emptiness first. T is
// deduced from both arguments, so the value must have exactly the list's element type.
template <typename T>
static bool listed(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The filter holds its own copies, so it does not depend on the request staying alive.
SubscriptionFilter SubscriptionFilter::from_request(const SubscribeRequest& request) {
    SubscriptionFilter filter;
    filter.rids = request.rids;
    filter.intents.reserve(request.intents.size());
    for (const wire::Intent& i : request.intents) filter.intents.push_back(static_cast<int32_t>(i.intent));
    return filter;
}

// The rid and intent tests must both pass, while one hit within a list is enough. With rids {7, 9}
// and intents {3}, an episode with subjects {9, 12} and intent 3 matches; the same episode with
// intent 4 does not.
bool SubscriptionFilter::matches(const SubscribeEvent& event) const {
    auto intent_passes = [&](uint32_t intent) {
        // The cast mirrors the one in from_request, so both sides are compared as int32_t.
        return intents.empty() || listed(intents, static_cast<int32_t>(intent));
    };
    switch (event.event.index()) {
        // Handled apart from default, which would let an event without a variant through an empty
        // filter.
        case 0:
            return false;
        case SubscribeEvent::kRecordCreated: {
            const auto& e = std::get<SubscribeEvent::kRecordCreated>(event.event);
            return (rids.empty() || listed(rids, e.rid)) && intent_passes(e.type_id);
        }
        case SubscribeEvent::kEpisodeRecorded: {
            const auto& e = std::get<SubscribeEvent::kEpisodeRecorded>(event.event);
            // any_of over no subjects is false, so the emptiness of rids has to be tested
            // separately.
            bool rid_passes = rids.empty() || std::any_of(e.subject_rids.begin(), e.subject_rids.end(),
                                                          [&](uint64_t r) { return listed(rids, r); });
            return rid_passes && intent_passes(e.intent);
        }
        // These variants are not inspected: a conflict_resolved event whose subject_rid is 7 is
        // still dropped by a filter with rids {7}.
        default:
            return rids.empty() && intents.empty();
    }
}

// The result points into the event, so it is usable only while that event lives and keeps this
// variant.
const YDocUpdateEvent* doc_update_for(const SubscribeEvent& event, std::span<const uint8_t> doc_id) {
    const auto* e = std::get_if<SubscribeEvent::kDocUpdated>(&event.event);
    // The lengths are checked first because the std::equal below takes no end for its second range
    // and would read past a shorter doc_id. Equal ids of any other length do not match either.
    if (!e || e->doc_id.size() != 16 || doc_id.size() != 16) return nullptr;
    if (!std::equal(e->doc_id.begin(), e->doc_id.end(), doc_id.begin())) return nullptr;
    return e;
}

}  // namespace orvanel::api

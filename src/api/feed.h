// Request and reply of Subscribe: the stream item SubscribeEvent (which is also the change
// feed's event), with what each publisher puts into an event and how a subscription filter and
// a document subscription read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "api/common.h"
#include "api/ydoc.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct SubscribeRequest {
    std::vector<uint64_t> rids;
    std::vector<uint32_t> type_ids;
    std::vector<std::string> actor_globs;
    std::vector<wire::Intent> intents;  // one per occurrence, never merged
    Bytes resume_cursor;
    Bytes session_id;
    uint32_t channel_capacity = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

struct EpisodeRecordedEvent {
    Bytes episode_id;  // 16 bytes, lowest byte first
    uint32_t sequence = 0;
    std::string actor;
    uint32_t intent = 0;
    std::vector<uint64_t> subject_rids;
    uint64_t recorded_at_micros = 0;
    int32_t conflict_class = 0;
    Bytes payload;
    static const wire::MessageTable& table();
    friend bool operator==(const EpisodeRecordedEvent&, const EpisodeRecordedEvent&) = default;
};

struct ConflictResolvedEvent {
    Bytes session_id;
    uint64_t subject_rid = 0;
    int32_t action = 0;
    Bytes outcome_ulid;
    static const wire::MessageTable& table();
    friend bool operator==(const ConflictResolvedEvent&, const ConflictResolvedEvent&) = default;
};

struct RecordCreatedEvent {
    uint64_t rid = 0;
    uint32_t kind = 0;
    uint64_t valid_at = 0;
    uint32_t type_id = 0;
    Bytes rid_bytes;  // the rid as 8 little-endian bytes
    static const wire::MessageTable& table();
    friend bool operator==(const RecordCreatedEvent&, const RecordCreatedEvent&) = default;
};

// Body of variants 3 to 5; written even when the lease is absent.
struct LeaseEventBody {
    std::optional<LeaseInfo> lease;
    static const wire::MessageTable& table();
    friend bool operator==(const LeaseEventBody&, const LeaseEventBody&) = default;
};

struct Event2Body {
    Bytes e2_bytes_a;
    Bytes e2_bytes_b;
    uint32_t e2_code = 0;
    std::vector<uint64_t> e2_rids;
    int32_t e2_class = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const Event2Body&, const Event2Body&) = default;
};

struct Event6Body {
    uint64_t e6_value_a = 0;
    uint64_t e6_value_b = 0;
    int32_t e6_code = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const Event6Body&, const Event6Body&) = default;
};

struct Event9Body {
    int32_t e9_code = 0;
    uint64_t e9_value_a = 0;
    uint64_t e9_value_b = 0;
    uint64_t e9_value_c = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const Event9Body&, const Event9Body&) = default;
};

// One item of the Subscribe stream and the change feed's event. The oneof `event` holds
// fields 1 to 9 and 11 (alternative i is field i for i <= 9, alternative 10 is field 11);
// the set variant is written before the cursor (field 10), whatever its number.
struct SubscribeEvent {
    using Event =
        std::variant<std::monostate, EpisodeRecordedEvent, Event2Body, LeaseEventBody, LeaseEventBody, LeaseEventBody,
                     Event6Body, YDocUpdateEvent, ConflictResolvedEvent, Event9Body, RecordCreatedEvent>;
    static constexpr size_t kEpisodeRecorded = 1;
    static constexpr size_t kDocUpdated = 7;
    static constexpr size_t kConflictResolved = 8;
    static constexpr size_t kRecordCreated = 10;  // field 11

    Event event;
    Bytes cursor;
    static const wire::MessageTable& table();
    // The length prefix of variant 1: the encoded length of its body.
    static size_t record_encoded_len(const EpisodeRecordedEvent& e) { return wire::encoded_len(e); }
    friend bool operator==(const SubscribeEvent&, const SubscribeEvent&) = default;
};

// ---- publishers ------------------------------------------------------------------------

// What RecordEpisode knows once the engine recorded the episode.
struct RecordedEpisode {
    U128 id;
    uint32_t sequence = 0;
    ConflictClass conflict_class = ConflictClass::None;
    std::string actor;
    uint8_t intent = 0;
    std::vector<Rid> subject_rids;  // request order
    Bytes payload;                  // as the request carried it
};

// Cursor: a copy of the 16 id bytes.
SubscribeEvent episode_recorded_event(RecordedEpisode episode, uint64_t recorded_at_micros);
// One per record a bulk create made; kind and valid_at from the request item's header, type
// id 0. Cursor: the rid as 8 little-endian bytes.
SubscribeEvent record_created_event(Rid rid, uint8_t kind, int64_t valid_at);
// Cursor: update_seq as 8 little-endian bytes.
SubscribeEvent doc_updated_event(Bytes doc_id, uint64_t client_id, uint64_t update_seq, Bytes update,
                                 uint64_t published_at_micros);
// Cursor: a copy of the 16 outcome bytes (least significant first).
SubscribeEvent conflict_resolved_event(Bytes session_id, uint64_t subject_rid, int32_t action, U128 outcome_ulid);

// ---- subscribers -----------------------------------------------------------------------

// What a Subscribe request selects: its rid list and the intent code of each of its intent
// entries, both in request order. Type ids, actor globs and the channel capacity select
// nothing.
struct SubscriptionFilter {
    std::vector<uint64_t> rids;
    std::vector<int32_t> intents;

    static SubscriptionFilter from_request(const SubscribeRequest& request);
    // episode_recorded: a subject rid in `rids` (an episode without subject rids fails a
    // non-empty list) and its intent in `intents`; record_created: its rid and its intent
    // code (field 4) likewise; any other variant only when both lists are empty; no variant
    // never. An empty list passes everything it tests.
    bool matches(const SubscribeEvent& event) const;
};

// The doc_updated event of exactly this 16-byte document, or null for every other event: what
// a YDocSubscribe stream forwards.
const YDocUpdateEvent* doc_update_for(const SubscribeEvent& event, std::span<const uint8_t> doc_id);

}  // namespace orvanel::api

// What the RPC families share: byte forms of ids and durations, the refusal shape of a request
// conversion and the checks that more than one family makes, typed properties and stored records
// in their wire form, and the reply shapes that RPCs of several families answer with. Each
// family's own requests, replies and conversions are in api/<family>.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coord/lease.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/u128.h"
#include "engine/queries.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- byte forms ------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;
using Id16 = std::array<uint8_t, 16>;

// Byte 0 least significant (episode ids, ULIDs minted for outcomes, node-state ids).
Bytes u128_le_bytes(U128 v);
// Byte 0 most significant (a lease's parent intent id, as the request carried it).
Bytes u128_be_bytes(U128 v);
Bytes u64_le_bytes(uint64_t v);
inline Bytes id_bytes(const Id16& id) {
    return Bytes(id.begin(), id.end());
}

// 32 lowercase hexadecimal digits, leading zeros kept.
std::string u128_hex32(U128 v);

// Whole seconds times 1,000,000 plus the sub-second nanoseconds divided by 1,000 (a negative
// duration, from a clock that stepped back, counts as 0).
uint64_t elapsed_micros(std::chrono::nanoseconds d);

// Rids as replies carry them, in order.
std::vector<uint64_t> raw_rids(std::span<const Rid> rids);

// ---- request checks --------------------------------------------------------------------

// A conversion gives its value or a refusal text, which the handler answers with
// InvalidArgument; the engine is not called.
template <typename T>
using Converted = std::expected<T, std::string>;

using engine::kLatestAsOf;

// An as-of time of 0 means the latest state.
constexpr int64_t as_of_or_latest(int64_t as_of) {
    return as_of == 0 ? kLatestAsOf : as_of;
}

// Kinds 1 to 5 pass as RecordKind; anything else refuses with "bad kind <value>".
Converted<RecordKind> record_kind_from_wire(uint32_t kind);

// The one header conversion of every record write: "header required", then "bad kind <kind>"
// (the unsigned 32-bit value); schema_ver keeps its low 16 bits and flags its low 8, without a
// range test; rid, times and episode_id pass as sent.
Converted<RecordHeader> convert_record_header(const std::optional<wire::RecordHeaderMsg>& header);

// Exactly 16 bytes, else "session_id must be 16 bytes".
Converted<coord::SessionId> session_id_from_wire(const Bytes& bytes);

// Intent kinds are bytes 1 to 9.
inline constexpr uint32_t kMaxIntentKind = 9;
constexpr bool valid_intent(uint32_t intent) {
    return intent >= 1 && intent <= kMaxIntentKind;
}
// RecordEpisode's and PublishIntent's refusal: "bad intent <intent>".
std::unexpected<std::string> bad_intent(uint32_t intent);
// Rids from their wire numbers, in order.
std::vector<Rid> rids_from_wire(const std::vector<uint64_t>& raw);

// The intent kinds of the QueryEpisodes filters and of a lease, in order; the first kind
// outside 1 to 9 refuses with "unknown intent discriminant <intent>" (unsigned).
Converted<std::vector<uint8_t>> parse_intent_filters(std::span<const wire::Intent> intents);

// ---- typed properties and stored records -----------------------------------------------

// The member of the same position; no member refuses with
// "PropertyValue.v oneof was not set on the wire". Text and bytes are moved.
Converted<TypedValue> convert_property_value(wire::PropertyValue value);

// Refuses an empty key ("property key must not be empty"), then an absent value
// ("Property.value field is required"), then a value without a member.
Converted<TypedProperty> convert_property(wire::Property property);

// In list order; the first refusal is the answer and nothing after it is looked at.
Converted<std::vector<TypedProperty>> convert_properties(std::vector<wire::Property> properties);

// A stored record's header as a reply carries it: schema_ver, kind and flags widened to 32 bits.
wire::RecordHeaderMsg header_msg(const RecordHeader& header);

// Stored properties in their wire form, in order, through wire::clone_domain_property.
std::vector<wire::Property> properties_to_proto(std::span<const TypedProperty> properties);

// A stored record as the GraphRecord of a reply: header present (schema_ver, kind and flags
// widened to 32 bits), body copied, properties in order through wire::clone_domain_property.
wire::GraphRecord record_to_proto(const RecordHeader& header, std::span<const uint8_t> body,
                                  std::span<const TypedProperty> properties);

// ---- shared reply shapes ---------------------------------------------------------------

// Reply of ten write RPCs; a failure is a status, so a sent WriteAck always has ok true.
struct WriteAck {
    bool ok = false;
    std::string message;
    static const wire::MessageTable& table();
    friend bool operator==(const WriteAck&, const WriteAck&) = default;
};

// CreateRecord, BeginTransaction, DeleteByProperty and TruncateKind.
struct CreateRecordResponse {
    uint64_t rid = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CreateRecordResponse&, const CreateRecordResponse&) = default;
};

// TombstoneAtBatch and BulkAttachEmbeddings.
struct BatchResponse {
    uint64_t applied = 0;
    std::vector<uint64_t> rejected_rids;
    static const wire::MessageTable& table();
    friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

// The lease description of the lease replies, of GetNodeState and of three change-feed events.
struct LeaseInfo {
    Bytes session_id;
    uint64_t subject_rid = 0;
    uint32_t intent_kind = 0;
    uint64_t acquired_at_micros = 0;
    uint64_t expires_at_micros = 0;
    uint64_t fencing_token = 0;
    bool renewable = false;
    Bytes parent_intent_ulid;
    static const wire::MessageTable& table();
    size_t encoded_len() const { return wire::encoded_len(*this); }
    // Appends the lease as LEN field `number`: key, encoded_len(), fields.
    void encode(uint32_t number, std::vector<uint8_t>& out) const { wire::encode_field(number, *this, out); }
    friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// CommitTransaction's and RollbackTransaction's request.
using TxHandle = wire::TxHandle;

// ok true, no message: the reply of every WriteAck RPC but YDocApplyUpdate.
WriteAck write_ack();

}  // namespace orvanel::api

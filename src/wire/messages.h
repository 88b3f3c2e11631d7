// The messages that several requests and replies share, and the typed-property blob's block:
// plain records with their tables, and the writers that reply encoders call for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/properties.h"
#include "wire/codec.h"

namespace orvanel::wire {

// The wire form of a record header; the 32-bit fields keep the low 32 bits of their varints.
struct RecordHeaderMsg {
    uint64_t rid = 0;
    int64_t valid_at = 0;
    int64_t invalid_at = 0;
    uint32_t episode_id = 0;
    uint32_t schema_ver = 0;
    uint32_t kind = 0;
    uint32_t flags = 0;

    static const MessageTable& table();
    // Length of the header's fields (at most 57, so its length prefix is one byte).
    size_t encoded_len() const { return wire::encoded_len(*this); }
    // Appends the header as field 1 of the enclosing message.
    void encode(std::vector<uint8_t>& out) const { encode_field(1, *this, out); }
    friend bool operator==(const RecordHeaderMsg&, const RecordHeaderMsg&) = default;
};

// Explicit null of a PropertyValue; fields sent inside it are skipped.
struct PropertyNull {
    static const MessageTable& table();
    friend bool operator==(const PropertyNull&, const PropertyNull&) = default;
};

// Oneof `v`: alternative i is field number i (monostate: no member set), the same order as
// TypedValue's alternatives i - 1.
struct PropertyValue {
    using Value = std::variant<std::monostate, std::string, int64_t, double, bool, Bytes, PropertyNull>;
    Value v;

    static const MessageTable& table();
    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

struct Property {
    std::string key;
    std::optional<PropertyValue> value;  // absent, present without a member, or set

    static const MessageTable& table();
    friend bool operator==(const Property&, const Property&) = default;
};

struct TimeRange {
    int64_t from_micros = 0;
    int64_t to_micros = 0;

    static const MessageTable& table();
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct Intent {
    std::string actor;
    uint32_t intent = 0;
    std::vector<uint64_t> subject_rids;
    std::vector<std::string> touched_properties;  // field 40

    static const MessageTable& table();
    friend bool operator==(const Intent&, const Intent&) = default;
};

struct GraphRecord {
    std::optional<RecordHeaderMsg> header;  // absent and all-zero differ on the wire
    Bytes body;
    std::vector<Property> properties;

    static const MessageTable& table();
    // Appends the message (no length prefix); the caller has reserved its frame prefix.
    void encode(std::vector<uint8_t>& out) const { encode_to(*this, out); }
    friend bool operator==(const GraphRecord&, const GraphRecord&) = default;
};

struct TxHandle {
    uint64_t tx_id = 0;

    static const MessageTable& table();
    friend bool operator==(const TxHandle&, const TxHandle&) = default;
};

struct SessionCaps {
    bool subscribe = false;
    bool ydoc = false;
    bool lease = false;

    static const MessageTable& table();
    friend bool operator==(const SessionCaps&, const SessionCaps&) = default;
};

// Declares no field: everything sent is skipped.
struct EmptyRequest {
    static const MessageTable& table();
    friend bool operator==(const EmptyRequest&, const EmptyRequest&) = default;
};

// A stored property entry has the wire form of Property.
using PbProperty = Property;
using PbPropertyValue = PropertyValue;

// The message inside a typed-property blob: field 1, one entry per property.
struct PropertiesBlock {
    std::vector<PbProperty> entries;

    static const MessageTable& table();
    friend bool operator==(const PropertiesBlock&, const PropertiesBlock&) = default;
};

// Appends one Property as field n of the enclosing message.
inline void encode_property_field(uint32_t n, const Property& property, std::vector<uint8_t>& out) {
    encode_field(n, property, out);
}

}  // namespace orvanel::wire

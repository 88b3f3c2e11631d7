// Typed properties between their wire form and the engine: request properties with their
// presence checks, the stored record's way back to a GraphRecord, and the text match that
// property finds and deletes use.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "api/convert_common.h"
#include "core/properties.h"
#include "core/record.h"
#include "wire/messages.h"

namespace orvanel::api {

// The member of the same position; no member refuses with
// "PropertyValue.v oneof was not set on the wire". Text and bytes are moved.
Converted<TypedValue> convert_property_value(wire::PropertyValue value);

// Refuses an empty key ("property key must not be empty"), then an absent value
// ("Property.value field is required"), then a value without a member.
Converted<TypedProperty> convert_property(wire::Property property);

// In list order; the first refusal is the answer and nothing after it is looked at.
Converted<std::vector<TypedProperty>> convert_properties(std::vector<wire::Property> properties);

// True at the first property whose key equals `key` and whose value's key text equals `text`,
// both byte for byte; a property with the key and another value does not end the walk. Null's
// key text is empty, so it matches only the empty text.
bool property_matches_text(std::span<const TypedProperty> properties, std::string_view key, std::string_view text);

// The wire form of a stored header; schema_ver, kind and flags widened to 32 bits.
wire::RecordHeaderMsg header_msg(const RecordHeader& header);
// Stored properties in order, each through wire::clone_domain_property.
std::vector<wire::Property> properties_to_proto(std::span<const TypedProperty> properties);

// A stored record as the GraphRecord of a reply: header present, body copied, properties in
// order.
wire::GraphRecord record_to_proto(const RecordHeader& header, std::span<const uint8_t> body,
                                  std::span<const TypedProperty> properties);

}  // namespace orvanel::api

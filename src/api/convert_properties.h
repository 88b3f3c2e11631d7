// Typed properties between their wire form and the engine: request properties with their
// presence checks, and the stored record's way back to a GraphRecord.
#pragma once

#include <span>
#include <vector>

#include "api/common.h"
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

// A stored record's header as a reply carries it: schema_ver, kind and flags widened to 32 bits.
wire::RecordHeaderMsg header_msg(const RecordHeader& header);

// Stored properties in their wire form, in order, through wire::clone_domain_property.
std::vector<wire::Property> properties_to_proto(std::span<const TypedProperty> properties);

// A stored record as the GraphRecord of a reply: header present (schema_ver, kind and flags
// widened to 32 bits), body copied, properties in order through wire::clone_domain_property.
wire::GraphRecord record_to_proto(const RecordHeader& header, std::span<const uint8_t> body,
                                  std::span<const TypedProperty> properties);

}  // namespace orvanel::api

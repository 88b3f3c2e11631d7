// Conversions between the wire form of a property and the engine's typed property, with the
// presence checks that stored entries must pass.
#pragma once

#include "core/error.h"
#include "core/properties.h"
#include "wire/messages.h"

namespace orvanel::wire {

// Refusals are Codec errors: "property key must not be empty", "Property.value field is
// required", "PropertyValue.v oneof was not set on the wire". Text and bytes are moved.
Result<TypedProperty> convert_pb_property(PbProperty property);
Result<TypedValue> convert_pb_property_value(PbPropertyValue value);

// The wire form of an engine property: key copied, value present with the member of the same
// position as the TypedValue.
Property clone_domain_property(const TypedProperty& property);

}  // namespace orvanel::wire

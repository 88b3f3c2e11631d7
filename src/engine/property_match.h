// The two ways an operation asks whether a record carries a property value: by the value's key
// text (finds and deletes by property) or by the typed value itself (filtered counts).
#pragma once

#include <span>
#include <string_view>

#include "core/properties.h"

namespace orvanel::engine {

// Some property is named `name` and its value's key text equals `text` byte for byte.
bool property_matches_text(std::span<const TypedProperty> properties, std::string_view name, std::string_view text);

// Some property is named `name` with a value of the same type as `value` that equals it: the
// same bytes, integer or bool; floats numerically (NaN equals nothing, 0.0 equals -0.0); null
// always.
bool property_matches_typed(std::span<const TypedProperty> properties, std::string_view name, const TypedValue& value);

}  // namespace orvanel::engine

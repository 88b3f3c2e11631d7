// The canonical text of a typed value, on which the property index keys and with which
// property finds and deletes compare a requested value.
#pragma once

#include <string>

#include "core/properties.h"

namespace orvanel::wire {

// String and Bytes: their bytes; Int: decimal; Float: the shortest text that reads back as the
// same double, positional, no exponent, no fraction when whole ("1", "0.5", "-0", "NaN",
// "inf", "-inf"); Bool: "true"/"false"; Null: empty.
std::string property_value_key_text(const TypedValue& value);

}  // namespace orvanel::wire

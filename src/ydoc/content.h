// Validation and slicing of item contents whose bodies hold several elements.
#pragma once

#include <cstdint>
#include <span>

#include "ydoc/v1_coding.h"

namespace orvanel::ydoc {

inline constexpr size_t kMaxAnyDepth = 10'000;

// Reads past one lib0 Any value (tags 116 to 127), refusing unknown tags, invalid UTF-8 and
// nesting deeper than kMaxAnyDepth. Iterative: hostile nesting costs no native stack.
void skip_any(V1Reader& r);

// Checks JSON text as a JSON parser accepts it (one value, optional whitespace around it), with
// nesting bounded like Any values. Returns the fault, or nullptr for valid text.
const char* json_fault(std::span<const uint8_t> text);

}  // namespace orvanel::ydoc

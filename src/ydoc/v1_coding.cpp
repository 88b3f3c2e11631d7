// Strings of the v1 format: length-prefixed UTF-8 that must be valid, as the reference decodes it.
#include "ydoc/v1_coding.h"

#include "core/utf8.h"

namespace orvanel::ydoc {

std::span<const uint8_t> V1Reader::var_string(uint64_t* units) {
    const size_t at = pos_;
    auto s = var_bytes();
    if (!trusted_ && !is_valid_utf8({reinterpret_cast<const char*>(s.data()), s.size()})) {
        fail("invalid UTF-8 in string", at);
    }
    if (units != nullptr) *units = utf16_units(s);
    return s;
}

}  // namespace orvanel::ydoc

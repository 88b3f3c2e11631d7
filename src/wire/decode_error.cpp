/*
 * Builds the readable text of a decode failure; with no context pairs the description directly
 * follows the prefix.
 */
#include "wire/decode_error.h"

namespace orvanel::wire {

std::string MessageDecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& pair : context) {
        out += pair.message;
        out += '.';
        out += pair.field;
        out += ": ";
    }
    out += description;
    return out;
}

}  // namespace orvanel::wire

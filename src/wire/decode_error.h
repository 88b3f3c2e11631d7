// The failure of one message decode: a description and the (message, field) pairs it passed
// through on its way out, innermost first.
#pragma once

#include <string>
#include <vector>

namespace orvanel::wire {

struct ContextPair {
    std::string message;
    std::string field;
    friend bool operator==(const ContextPair&, const ContextPair&) = default;
};

struct MessageDecodeError {
    std::string description;
    std::vector<ContextPair> context;

    // "failed to decode Protobuf message: " + "Msg.field: " per pair + description.
    std::string text() const;
    friend bool operator==(const MessageDecodeError&, const MessageDecodeError&) = default;
};

}  // namespace orvanel::wire

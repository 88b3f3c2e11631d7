// Conflict class of an episode or an overlap: one byte, shared by the engine and the episode code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanel {

enum class ConflictClass : uint8_t { None = 0, A = 1, B = 2, C = 3 };

inline std::optional<ConflictClass> conflict_class_from_byte(uint8_t v) {
    if (v <= 3) return static_cast<ConflictClass>(v);
    return std::nullopt;
}

inline std::string_view conflict_class_name(ConflictClass c) {
    switch (c) {
        case ConflictClass::None:
            return "None";
        case ConflictClass::A:
            return "A";
        case ConflictClass::B:
            return "B";
        case ConflictClass::C:
            return "C";
    }
    return "?";
}

}  // namespace orvanel

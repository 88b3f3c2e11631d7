// Property matching for finds, deletes by property and filtered counts.
#include "engine/property_match.h"

#include "wire/key_text.h"

namespace orvanel::engine {

bool property_matches_text(std::span<const TypedProperty> properties, std::string_view name, std::string_view text) {
    // The scan goes on past a property with the right name and another value, so when a name
    // occurs twice either value can match.
    for (const auto& p : properties)
        if (p.key == name && wire::property_value_key_text(p.value) == text) return true;
    return false;
}

namespace {
bool same_typed_value(const TypedValue& stored, const TypedValue& wanted) {
    // Comes before the visit because std::get throws when the alternatives differ. It also keeps
    // types apart: an integer 1 does not equal a double 1.0.
    if (stored.index() != wanted.index()) return false;
    return std::visit(
        [&](const auto& s) -> bool {
            using T = std::decay_t<decltype(s)>;
            // The indexes already agree, so a null stored value means a null wanted one.
            if constexpr (std::is_same_v<T, NullValue>) {
                return true;
            } else {
                // double == double already gives NaN != NaN and 0.0 == -0.0.
                return s == std::get<T>(wanted);
            }
        },
        stored);
}
}  // namespace

bool property_matches_typed(std::span<const TypedProperty> properties, std::string_view name, const TypedValue& value) {
    for (const auto& p : properties)
        if (p.key == name && same_typed_value(p.value, value)) return true;
    return false;
}

}  // namespace orvanel::engine

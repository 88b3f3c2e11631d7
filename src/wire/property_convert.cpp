/*
 * Converts properties between the wire variant and the engine's TypedValue. The wire variant has
 * an extra empty alternative at 0, so each value type sits one position higher there, and both
 * directions depend on that shift. Stored entries come in through convert_pb_property, which
 * checks key and value presence before convert_pb_property_value maps the member.
 */
#include "wire/property_convert.h"

namespace orvanel::wire {

Result<TypedValue> convert_pb_property_value(PbPropertyValue value) {
    // Wire index 2, an int64_t, becomes TypedValue alternative 1; in_place_index selects by
    // position, so no implicit conversion can pick another type.
    switch (value.v.index()) {
        case 1:
            return TypedValue(std::in_place_index<0>, std::move(std::get<1>(value.v)));
        case 2:
            return TypedValue(std::in_place_index<1>, std::get<2>(value.v));
        case 3:
            return TypedValue(std::in_place_index<2>, std::get<3>(value.v));
        case 4:
            return TypedValue(std::in_place_index<3>, std::get<4>(value.v));
        case 5:
            return TypedValue(std::in_place_index<4>, std::move(std::get<5>(value.v)));
        case 6:
            return TypedValue(std::in_place_index<5>);
    }
    // Reached for monostate: the value was present but held no member.
    return fail(EngineError::codec("PropertyValue.v oneof was not set on the wire"));
}

Result<TypedProperty> convert_pb_property(PbProperty property) {
    if (property.key.empty()) return fail(EngineError::codec("property key must not be empty"));
    if (!property.value) return fail(EngineError::codec("Property.value field is required"));
    ORVANEL_ASSIGN(TypedValue value, convert_pb_property_value(std::move(*property.value)));
    return TypedProperty{std::move(property.key), std::move(value)};
}

Property clone_domain_property(const TypedProperty& property) {
    Property out;
    out.key = property.key;
    PropertyValue& v = out.value.emplace();
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Zero, false and empty values still set their member, so the encoder writes them.
            if constexpr (std::is_same_v<T, std::string>)
                v.v.emplace<1>(x);
            else if constexpr (std::is_same_v<T, int64_t>)
                v.v.emplace<2>(x);
            else if constexpr (std::is_same_v<T, double>)
                v.v.emplace<3>(x);
            else if constexpr (std::is_same_v<T, bool>)
                v.v.emplace<4>(x);
            else if constexpr (std::is_same_v<T, Bytes>)
                v.v.emplace<5>(x);
            else
                v.v.emplace<6>();
        },
        property.value);
    return out;
}

}  // namespace orvanel::wire

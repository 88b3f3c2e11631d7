// Typed property values of records (String, Int, Float, Bool, Bytes, Null, in oneof order)
// and a record's property list with unique keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvanel {

struct NullValue {
    friend bool operator==(NullValue, NullValue) { return true; }
};
using Bytes = std::vector<uint8_t>;

// Variant index + 1 is the PropertyValue oneof field number.
using TypedValue = std::variant<std::string, int64_t, double, bool, Bytes, NullValue>;

enum class ValueType : uint8_t { String = 0, Int = 1, Float = 2, Bool = 3, Bytes = 4, Null = 5 };
inline ValueType value_type(const TypedValue& v) {
    return static_cast<ValueType>(v.index());
}

struct TypedProperty {
    std::string key;
    TypedValue value;
    friend bool operator==(const TypedProperty&, const TypedProperty&) = default;
};

struct Properties {
    std::vector<TypedProperty> entries;

    // A key seen again keeps its first position and takes the later value.
    static Properties from_pairs(std::vector<TypedProperty> pairs);

    const TypedValue* find(std::string_view key) const;
    friend bool operator==(const Properties&, const Properties&) = default;
};

}  // namespace orvanel

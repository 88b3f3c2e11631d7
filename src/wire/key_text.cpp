// Built with -ffp-contract=off like all conversion code; to_chars gives exact shortest digits.
#include "wire/key_text.h"

#include <charconv>
#include <cmath>

namespace orvanel::wire {
namespace {

std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in fixed notation: at most 309 integer digits (1.8e308) or
    // 324 fraction digits (5e-324), plus sign and point.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string property_value_key_text(const TypedValue& value) {
    switch (value_type(value)) {
        case ValueType::String: return std::get<std::string>(value);
        case ValueType::Int: return std::to_string(std::get<int64_t>(value));
        case ValueType::Float: return float_text(std::get<double>(value));
        case ValueType::Bool: return std::get<bool>(value) ? "true" : "false";
        case ValueType::Bytes: {
            const auto& b = std::get<Bytes>(value);
            return std::string(b.begin(), b.end());
        }
        case ValueType::Null: return {};
    }
    return {};
}

}  // namespace orvanel::wire

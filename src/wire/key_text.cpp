// Built with -ffp-contract=off like all conversion code; to_chars gives the shortest digits.
#include "wire/key_text.h"

#include <charconv>
#include <cmath>

namespace orvanel::wire {
namespace {

std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    // The shortest round-trip digits come in scientific form ("d.ddde+XX"); they are laid out
    // positionally here, padded with zeros (fixed to_chars would print every exact digit).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (exp >= 0) {
        size_t int_len = static_cast<size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::string property_value_key_text(const TypedValue& value) {
    switch (value_type(value)) {
        case ValueType::String:
            return std::get<std::string>(value);
        case ValueType::Int:
            return std::to_string(std::get<int64_t>(value));
        case ValueType::Float:
            return float_text(std::get<double>(value));
        case ValueType::Bool:
            return std::get<bool>(value) ? "true" : "false";
        case ValueType::Bytes: {
            const auto& b = std::get<Bytes>(value);
            return std::string(b.begin(), b.end());
        }
        case ValueType::Null:
            return {};
    }
    return {};
}

}  // namespace orvanel::wire

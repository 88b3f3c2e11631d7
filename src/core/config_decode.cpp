// The record reader: keyed and positional forms, unknown keys skipped, defaults, and one error
// per document (the first fault by source position, else the first missing required key).
#include <toml++/toml.h>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "core/config_records.h"
#include "core/debug_text.h"

namespace orvanel {
namespace {

struct Fault {
    std::string message;
    toml::source_position where;
};
template <typename T>
using Decoded = std::expected<T, Fault>;

std::string located(const Fault& fault) {
    if (fault.where.line == 0) return fault.message;
    return fault.message + " at line " + std::to_string(fault.where.line) + " column " +
           std::to_string(fault.where.column);
}

// Flattens a fault into its final text. This is done only at the root, so nested decoders pass
// message and position up separately and the suffix is added once.
template <typename T>
DecodeResult<T> to_result(Decoded<T> decoded) {
    if (!decoded) return std::unexpected(located(decoded.error()));
    return std::move(*decoded);
}

// How a value that was not expected is named in an invalid-type error.
std::string unexpected_value(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string:
            return "string " + debug_quote(value.as_string()->get());
        case toml::node_type::integer:
            return "integer `" + std::to_string(value.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point";
        case toml::node_type::boolean:
            return value.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "nothing";
    }
}

// Points at the value, not at its key. For `roles = 5` the message reads "invalid type: integer
// `5`, expected a sequence".
Fault invalid_type(const toml::node& value, std::string_view expected) {
    return {"invalid type: " + unexpected_value(value) + ", expected " + std::string(expected), value.source().begin};
}

Decoded<std::string> decode_string(const toml::node& value) {
    // The text is copied out, because the parsed tree is gone once parse_root returns.
    if (const auto* s = value.as_string()) return s->get();
    return std::unexpected(invalid_type(value, "a string"));
}

Decoded<uint32_t> decode_u32(const toml::node& value) {
    constexpr std::string_view kExpected = "an unsigned 32-bit integer";
    const auto* i = value.as_integer();
    if (!i) return std::unexpected(invalid_type(value, kExpected));
    const int64_t v = i->get();
    // TOML integers are signed 64-bit, so the range is checked before the cast: 4294967295 passes,
    // while -1 and 4294967296 are refused. These get "invalid value", as the type itself was
    // right.
    if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
        return std::unexpected(
            Fault{"invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(kExpected),
                  value.source().begin});
    }
    return static_cast<uint32_t>(v);
}

Decoded<int64_t> decode_i64(const toml::node& value) {
    // Floating-point values are not converted: 1.0 is an invalid type here.
    if (const auto* i = value.as_integer()) return i->get();
    return std::unexpected(invalid_type(value, "a signed 64-bit integer"));
}

// A list: a TOML array or an array of tables, elements decoded in order.
template <typename Element>
auto decode_list(const toml::node& value, Element element)
    -> Decoded<std::vector<typename std::invoke_result_t<Element, const toml::node&>::value_type>> {
    using T = typename std::invoke_result_t<Element, const toml::node&>::value_type;
    const toml::array* array = value.as_array();
    if (!array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(array->size());
    for (const toml::node& item : *array) {
        auto decoded = element(item);
        // The first element that fails ends the whole list with its own fault, position included;
        // the elements decoded before it are dropped.
        if (!decoded) return std::unexpected(std::move(decoded).error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

Decoded<std::vector<std::string>> decode_strings(const toml::node& value) {
    return decode_list(value, decode_string);
}

// One field of a record. Its index in the shape's list is also its position in the array form and
// the number handed to `set`.
struct FieldShape {
    std::string_view key;
    bool required;
};
// Sizes the fixed arrays in decode_fields, so it must be no smaller than the longest field list
// below. Raise it before giving a record a fourth field.
constexpr size_t kMaxFields = 3;

struct RecordShape {
    std::string_view name;        // in invalid-type errors
    std::string_view positional;  // in invalid-length errors
    std::span<const FieldShape> fields;
};

// A strict order: equal positions are not before each other, which stops the sort below from
// swapping ties.
bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Drives one record's decode; `set(field, value)` decodes and stores one field.
template <typename Set>
std::optional<Fault> decode_fields(const toml::node& value, const RecordShape& shape, Set&& set) {
    if (const toml::table* table = value.as_table()) {
        struct Found {
            size_t field;
            const toml::node* value;
            toml::source_position at;
        };
        // Cannot overflow while kMaxFields covers the shape: a TOML table holds a key once, and
        // the keys in a shape differ, so each field is found at most once.
        std::array<Found, kMaxFields> found{};
        size_t count = 0;
        for (auto&& [key, item] : *table) {
            for (size_t f = 0; f < shape.fields.size(); ++f) {
                // A key that matches no field falls through the loop, so its value is never
                // decoded and may have any type.
                if (key.str() != shape.fields[f].key) continue;
                // Orders by the key's position where the parser recorded one, else by the value's.
                toml::source_position at = key.source().begin.line ? key.source().begin : item.source().begin;
                found[count++] = Found{f, &item, at};
            }
        }
        // The reader lists a table's keys sorted by name; faults are reported in document order.
        // (An insertion sort: at most three entries.)
        for (size_t i = 1; i < count; ++i)
            for (size_t j = i; j > 0 && before(found[j].at, found[j - 1].at); --j) std::swap(found[j], found[j - 1]);
        std::array<bool, kMaxFields> present{};
        for (size_t i = 0; i < count; ++i) {
            if (auto fault = set(found[i].field, *found[i].value)) return fault;
            present[found[i].field] = true;
        }
        // Reached only when every value found was decoded. Missing keys are looked for in shape
        // order, so an empty manifest table reports `schema_version`, and the position is that of
        // the table.
        for (size_t f = 0; f < shape.fields.size(); ++f) {
            if (shape.fields[f].required && !present[f])
                return Fault{"missing field `" + std::string(shape.fields[f].key) + "`", value.source().begin};
        }
        return std::nullopt;
    }
    if (const toml::array* array = value.as_array()) {
        // Elements are decoded before a short length is noticed. For a token, `["h", "p"]` is
        // accepted without roles, while `["h"]` fails with "invalid length 1, expected struct
        // RawToken with 3 elements".
        for (size_t f = 0; f < shape.fields.size(); ++f) {
            if (f < array->size()) {
                if (auto fault = set(f, *array->get(f))) return fault;
            } else if (shape.fields[f].required) {
                return Fault{
                    "invalid length " + std::to_string(array->size()) + ", expected " + std::string(shape.positional),
                    value.source().begin};
            }
        }
        return std::nullopt;  // values after the last key are ignored
    }
    return invalid_type(value, shape.name);
}

// Adapts a decoder's result to what `set` returns: nullopt means stored, and on a fault the field
// keeps its old value.
template <typename T>
std::optional<Fault> store(T& field, Decoded<T> decoded) {
    if (!decoded) return std::move(decoded).error();
    field = std::move(*decoded);
    return std::nullopt;
}

// The order of each field list is part of the format, as arrays are read by it, and the index
// tests in the decoders below depend on it. Reorder both together.
constexpr FieldShape kTokenFields[] = {{"hash", true}, {"principal", true}, {"roles", false}};
constexpr RecordShape kToken{"struct RawToken", "struct RawToken with 3 elements", kTokenFields};
constexpr FieldShape kTokensFields[] = {{"token", false}};
// The positional text stays empty because the only field is optional, so an invalid-length error
// cannot arise.
constexpr RecordShape kTokens{"struct RawTokens", "", kTokensFields};
constexpr FieldShape kRuleFields[] = {{"principal", true}, {"database", true}, {"actions", true}};
constexpr RecordShape kRule{"struct RawRule", "struct RawRule with 3 elements", kRuleFields};
constexpr FieldShape kPolicyFields[] = {{"rule", false}};
constexpr RecordShape kPolicy{"struct RawPolicy", "", kPolicyFields};
constexpr FieldShape kManifestFields[] = {{"schema_version", true}, {"created_at_micros", true}, {"node_id", true}};
constexpr RecordShape kManifest{"struct DbManifest", "struct DbManifest with 3 elements", kManifestFields};

// A record of type T; `set(record, field, value)` decodes one field into it.
template <typename T, typename Set>
Decoded<T> decode_record(const toml::node& value, const RecordShape& shape, Set set) {
    // An optional field that is absent keeps what default construction gave it. A partly filled
    // record never leaves this function, since a fault replaces it.
    T out;
    auto fault = decode_fields(value, shape, [&](size_t f, const toml::node& v) { return set(out, f, v); });
    if (fault) return std::unexpected(std::move(*fault));
    return out;
}

// Field numbers follow kTokenFields: 0 is hash, 1 is principal, and the last branch takes roles.
Decoded<RawToken> token(const toml::node& value) {
    return decode_record<RawToken>(value, kToken, [](RawToken& out, size_t f, const toml::node& v) {
        return f == 0   ? store(out.hash, decode_string(v))
               : f == 1 ? store(out.principal, decode_string(v))
                        : store(out.roles, decode_strings(v));
    });
}

Decoded<RawTokens> tokens(const toml::node& value) {
    return decode_record<RawTokens>(value, kTokens, [](RawTokens& out, size_t, const toml::node& v) {
        // Each entry goes through `token`, so one list may mix tables and positional arrays. A bad
        // entry fails the whole document.
        return store(out.token, decode_list(v, token));
    });
}

// Unlike a token's roles, the actions are required; an empty list still satisfies that.
Decoded<RawRule> rule(const toml::node& value) {
    return decode_record<RawRule>(value, kRule, [](RawRule& out, size_t f, const toml::node& v) {
        return f == 0   ? store(out.principal, decode_string(v))
               : f == 1 ? store(out.database, decode_string(v))
                        : store(out.actions, decode_strings(v));
    });
}

Decoded<RawPolicy> policy(const toml::node& value) {
    return decode_record<RawPolicy>(value, kPolicy, [](RawPolicy& out, size_t, const toml::node& v) {
        return store(out.rule, decode_list(v, rule));
    });
}

// Both numbers must be TOML integers: a quoted "1" is refused, not parsed.
Decoded<DbManifest> manifest(const toml::node& value) {
    return decode_record<DbManifest>(value, kManifest, [](DbManifest& out, size_t f, const toml::node& v) {
        return f == 0   ? store(out.schema_version, decode_u32(v))
               : f == 1 ? store(out.created_at_micros, decode_i64(v))
                        : store(out.node_id, decode_string(v));
    });
}

// The root of a TOML document is a table, so through this path only nested records can take the
// positional form.
template <typename T>
DecodeResult<T> parse_root(std::string_view text, Decoded<T> (*decode)(const toml::node&)) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors leave the parser as exceptions; here they take the same text form as
        // decode faults, so callers handle a single kind of error.
        return std::unexpected(located(Fault{std::string(e.description()), e.source().begin}));
    }
    return to_result(decode(root));
}

}  // namespace

// Blank text succeeds with the default token list, since the `token` key is optional.
DecodeResult<RawTokens> parse_raw_tokens(std::string_view text) {
    return parse_root(text, tokens);
}
DecodeResult<RawPolicy> parse_raw_policy(std::string_view text) {
    return parse_root(text, policy);
}
// Blank text fails here, because all three manifest fields are required.
DecodeResult<DbManifest> parse_db_manifest(std::string_view text) {
    return parse_root(text, manifest);
}

}  // namespace orvanel

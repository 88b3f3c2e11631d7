// manifest.toml: written by hand in key order, read with the TOML reader.
#include "engine/file/db_manifest.h"

#include <toml++/toml.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>

#include "core/utf8.h"

namespace orvanel::engine {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

EngineError decode_error(std::string what) { return EngineError::codec("manifest decode: " + std::move(what)); }

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "nothing";
    }
}

Result<const toml::node*> field(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (!node) return fail(decode_error("missing field `" + std::string(key) + "`"));
    return node;
}

Result<uint64_t> unsigned_field(const toml::table& table, std::string_view key, uint64_t max, std::string_view what) {
    ORVANEL_ASSIGN(const toml::node* node, field(table, key));
    const auto* value = node->as_integer();
    if (!value) {
        return fail(decode_error("invalid type for `" + std::string(key) + "`: expected " + std::string(what) +
                                 ", found " + std::string(type_name(*node))));
    }
    const int64_t v = value->get();
    if (v < 0 || static_cast<uint64_t>(v) > max) {
        return fail(decode_error("invalid value for `" + std::string(key) + "`: " + std::to_string(v) +
                                 " is not " + std::string(what)));
    }
    return static_cast<uint64_t>(v);
}

}  // namespace

Result<std::string> encode_db_manifest(const DbManifest& manifest) {
    if (!is_valid_utf8(manifest.node_id)) return fail(EngineError::codec("manifest encode: node_id is not UTF-8"));
    std::string out;
    out += "schema_version = " + std::to_string(manifest.schema_version) + "\n";
    out += "created_at_micros = " + std::to_string(manifest.created_at_micros) + "\n";
    out += "node_id = " + toml_string(manifest.node_id) + "\n";
    return out;
}

Result<DbManifest> decode_db_manifest(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
        return fail(decode_error(msg.str()));
    }
    DbManifest m;
    ORVANEL_ASSIGN(uint64_t schema, unsigned_field(table, "schema_version", std::numeric_limits<uint32_t>::max(),
                                                   "an unsigned 32-bit integer"));
    m.schema_version = static_cast<uint32_t>(schema);
    ORVANEL_ASSIGN(m.created_at_micros, unsigned_field(table, "created_at_micros",
                                                       std::numeric_limits<uint64_t>::max(),
                                                       "an unsigned 64-bit integer"));
    ORVANEL_ASSIGN(const toml::node* node_id, field(table, "node_id"));
    const auto* s = node_id->as_string();
    if (!s) {
        return fail(decode_error("invalid type for `node_id`: expected a string, found " +
                                 std::string(type_name(*node_id))));
    }
    m.node_id = s->get();
    return m;
}

Result<DbManifest> ensure_db_manifest(const fs::Path& path, std::string_view node_id, uint64_t created_at_micros) {
    if (fs::path_exists(path)) {
        ORVANEL_ASSIGN(std::vector<uint8_t> bytes, fs::read_file(path));
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!is_valid_utf8(text)) return fail(EngineError::io(IoError{.code = 0, .text = "stream did not contain valid UTF-8"}));
        return decode_db_manifest(text);
    }
    DbManifest m{.schema_version = 1, .created_at_micros = created_at_micros, .node_id = std::string(node_id)};
    ORVANEL_ASSIGN(std::string text, encode_db_manifest(m));
    // Through a temporary sibling: a manifest cut short by a crash would refuse every later open.
    fs::Path tmp = path;
    tmp += ".tmp";
    ORVANEL_TRY(fs::write_file_atomic(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), tmp));
    return m;
}

}  // namespace orvanel::engine

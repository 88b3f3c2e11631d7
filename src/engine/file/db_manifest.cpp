// manifest.toml: written by hand in key order, read with the configuration record reader.
#include "engine/file/db_manifest.h"

#include "core/debug_text.h"
#include "core/text_file.h"
#include "core/utf8.h"

namespace orvanel::engine {

// Builds the manifest's three lines by hand and reads them back through parse_db_manifest.
// ensure_db_manifest ties the two together: a path that exists goes through decoding alone, a
// missing one through encoding and an atomic write, so the node id and time passed in count only
// for a new manifest.
Result<std::string> encode_db_manifest(const DbManifest& manifest) {
    if (!is_valid_utf8(manifest.node_id)) return fail(EngineError::codec("manifest encode: node_id is not UTF-8"));
    std::string out;
    out += "schema_version = " + std::to_string(manifest.schema_version) + "\n";
    out += "created_at_micros = " + std::to_string(manifest.created_at_micros) + "\n";
    out += "node_id = ";
    append_quoted(out, manifest.node_id, kTomlQuote);
    out += "\n";
    return out;
}

Result<DbManifest> decode_db_manifest(std::string_view text) {
    DecodeResult<DbManifest> decoded = parse_db_manifest(text);
    if (!decoded) return fail(EngineError::codec("manifest decode: " + decoded.error()));
    return std::move(*decoded);
}

Result<DbManifest> ensure_db_manifest(const fs::Path& path, std::string_view node_id, int64_t created_at_micros) {
    // Both outcomes return from this branch, so a manifest that exists but fails to read or decode
    // is reported and not replaced by a new one.
    if (fs::path_exists(path)) {
        const std::string where = "file " + path.string();
        ORVANEL_ASSIGN(std::string text, located(fs::read_utf8_file(path), where));
        return located(decode_db_manifest(text), where);
    }
    DbManifest m{.schema_version = 1, .created_at_micros = created_at_micros, .node_id = std::string(node_id)};
    ORVANEL_ASSIGN(std::string text, encode_db_manifest(m));
    // Through a temporary sibling: a manifest cut short by a crash would refuse every later open.
    fs::Path tmp = path;
    // += extends the file name and adds no path component: manifest.toml becomes manifest.toml.tmp
    // in the same folder.
    tmp += ".tmp";
    ORVANEL_TRY(
        fs::write_file_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), tmp));
    return m;
}

}  // namespace orvanel::engine

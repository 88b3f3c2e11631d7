// Database names and folder layout.
#include "page/database_layout.h"

#include <string>

#include "core/utf8.h"

namespace orvanel::page {

namespace {

// Checks database names and derives a database's paths, working on strings and path values alone.
// validate_database_name tests length and characters; refuse_reserved_database_name is a separate
// test that it does not call, so a caller creating a database needs both. The path functions take
// the root as given and do not check its name.
bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Byte length of the character starting at `at`: a whole UTF-8 sequence when one starts
// there, otherwise the single byte.
size_t char_len(std::string_view text, size_t at) {
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative and pass for
    // ASCII.
    auto lead = static_cast<unsigned char>(text[at]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + n > text.size() || utf8_valid_prefix(text.substr(at, n)) != n) return 1;
    return n;
}

}  // namespace

Status validate_database_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxDatabaseNameBytes)
        return fail(EngineError::codec("database name must be 1..=64 chars"));
    for (size_t i = 0; i < name.size(); ++i) {
        if (allowed(name[i])) continue;
        std::string text = "database name `";
        text.append(name);
        text += "` has invalid char `";
        // For "aé" the loop stops at byte 1 and char_len gives 2, so the message never quotes half
        // a character.
        text.append(name.substr(i, char_len(name, i)));
        text += "`";
        return fail(EngineError::codec(std::move(text)));
    }
    return {};
}

Status refuse_reserved_database_name(std::string_view name) {
    if (name != data_folder::kAuditFolder) return {};
    return fail(EngineError::codec("database name `" + std::string(name) + "` is reserved for the audit log's folder"));
}

DatabaseLayout database_layout(const fs::Path& root) {
    return DatabaseLayout{
        .root = root,
        .paged_records = root / data_folder::kPagedRecordsFolder,
        .wal = root / data_folder::kWalFolder,
        .episodes = root / data_folder::kEpisodesFolder,
        .indexes = root / data_folder::kIndexesFolder,
        .manifest = root / data_folder::kManifestFile,
    };
}

fs::Path dropped_folder(const fs::Path& root) {
    // The root /data/shop gives /data/.dropped-shop.
    return root.parent_path() / (std::string(data_folder::kDroppedFolderPrefix) + root.filename().string());
}

}  // namespace orvanel::page

// The database name rule and the fixed paths of one database's folder, built from the names in
// core/data_folder_names.h. docs/FORMATS.md shows the whole tree of a data folder and the header
// that owns each file's bytes.
#pragma once

#include <string_view>

#include "core/data_folder_names.h"
#include "core/error.h"
#include "core/file.h"

namespace orvanel::page {

// Paths of one database; a plain value that creates nothing.
struct DatabaseLayout {
    fs::Path root;           // data folder / name
    fs::Path paged_records;  // bucket files of the page layer
    fs::Path wal;            // log segments and the record-index snapshot
    fs::Path episodes;       // episode journal
    fs::Path indexes;        // index manifests, snapshots, read-view files, repair markers
    fs::Path manifest;       // manifest.toml
};

inline constexpr size_t kMaxDatabaseNameBytes = 64;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'; reads nothing from disk.
Status validate_database_name(std::string_view name);

// Refuses a name that a new database may not take although it passes the rule above: `audit`,
// the folder the audit log writes into. A database of that name already on disk still opens.
Status refuse_reserved_database_name(std::string_view name);

// The layout of the database whose folder is `root`.
DatabaseLayout database_layout(const fs::Path& root);

// Where a dropped database's folder goes before its files are deleted: ".dropped-<name>"
// beside it, a name no database can have.
fs::Path dropped_folder(const fs::Path& root);

}  // namespace orvanel::page

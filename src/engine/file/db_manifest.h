// manifest.toml: the three keys that mark a folder as one of our databases. Written once when
// the database is created, checked for form at every open, never rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_records.h"
#include "core/error.h"
#include "core/file.h"

namespace orvanel::engine {

// The TOML text, keys in the order schema_version, created_at_micros, node_id. Codec
// "manifest encode: ..." when the node id is not UTF-8 (TOML text must be).
Result<std::string> encode_db_manifest(const DbManifest& manifest);

// Reads the three keys with their types: schema_version an integer in 0..2^32-1,
// created_at_micros any integer, node_id a string. Other keys are ignored; values are not
// compared with anything. Codec "manifest decode: " and the record reader's text on a parse
// error, a missing key or a value of another type or out of range.
Result<DbManifest> decode_db_manifest(std::string_view text);

// An existing manifest is read (Io when unreadable or not UTF-8) and decoded, and left as it
// is; a missing one is written with schema 1, `created_at_micros` and `node_id` (Io on failure).
Result<DbManifest> ensure_db_manifest(const fs::Path& path, std::string_view node_id, int64_t created_at_micros);

}  // namespace orvanel::engine

// The shared start of loading the token and the policy file: what a missing, unreadable or
// malformed file gives.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/config_records.h"
#include "core/error.h"
#include "core/text_file.h"

namespace orvanel::layers {

// Absent when the file's metadata cannot be had (above all: no file there), which callers
// treat as an empty file. The read's Io error unchanged when the file cannot be read or is not
// UTF-8 (checked before the TOML reader, which would call it a syntax error). A decode
// failure is invalid data: Io with no os code, `prefix` and the reader's text. Either is
// placed at the file (EngineError::within), so that the start it ends names the file.
template <typename T>
Result<std::optional<T>> load_config_file(const fs::Path& path, std::string_view prefix,
                                          DecodeResult<T> (*parse)(std::string_view)) {
    struct stat metadata;
    if (::stat(path.c_str(), &metadata) != 0) return std::optional<T>{};
    const std::string where = "file " + path.string();
    ORVANEL_ASSIGN(std::string text, located(fs::read_utf8_file(path), where));
    DecodeResult<T> decoded = parse(text);
    if (!decoded)
        return fail(EngineError::io(IoError{.code = 0, .text = std::string(prefix) + decoded.error()}).within(where));
    return std::optional<T>(std::move(*decoded));
}

}  // namespace orvanel::layers

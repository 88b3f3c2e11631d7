// A whole file read as UTF-8 text, for the configuration files and manifests we read.
#pragma once

#include <string>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::fs {

// Io with the read's error, or Io "stream did not contain valid UTF-8" (no os code).
Result<std::string> read_utf8_file(const Path& path);

}  // namespace orvanel::fs

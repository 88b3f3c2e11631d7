// One server per data folder: a second process on the same folder would acknowledge writes
// that the first one overwrites, so start-up takes the folder's lock before anything in it is
// opened and keeps it until the process ends.
#pragma once

#include <filesystem>
#include <optional>

#include "server/startup_error.h"

namespace orvanel::server {

// Creates `dir` when missing and locks it for the life of the process. The failures, in the
// debug form of an I/O error: the folder cannot be created (the operating system's error),
// another process holds it ("data folder <dir> is in use by another orvanel-server (lock
// held)"), or the folder cannot be locked ("cannot lock data folder <dir>: <reason>").
std::optional<StartupError> lock_data_folder(const std::filesystem::path& dir);

}  // namespace orvanel::server

/*
 * Joins creating the folder and locking it into one start-up step, where nullopt means that the
 * lock is held.
 */
#include "server/data_dir_lock.h"

#include "core/dir_lock.h"

namespace orvanel::server {

namespace {

StartupError io_text(std::string text) {
    return StartupError::from(EngineError::io(IoError{0, std::move(text)}));
}

}  // namespace

std::optional<StartupError> lock_data_folder(const std::filesystem::path& dir) {
    if (auto made = fs::create_dirs(dir); !made)
        return StartupError::from(std::move(made).error().within("data folder " + dir.string()));
    auto attempt = fs::DirLock::try_acquire(dir);
    if (!attempt)
        return io_text("cannot lock data folder " + dir.string() + ": " + attempt.error().io_error().display());
    // Two layers of result: the outer one says whether locking could be tried, the inner one is
    // empty when the lock is taken.
    if (!*attempt) return io_text("data folder " + dir.string() + " is in use by another orvanel-server (lock held)");
    std::move(**attempt).keep_until_exit();
    return std::nullopt;
}

}  // namespace orvanel::server

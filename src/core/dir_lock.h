// An exclusive advisory lock on a folder, taken with flock on the folder's own descriptor, so
// that nothing is added to the folder. The kernel drops it when the descriptor closes or the
// process ends, however it ends.
#pragma once

#include <optional>

#include "core/file.h"

namespace orvanel::fs {

class DirLock {
public:
    // Opens the existing folder `dir` and takes its lock without waiting. Empty when another
    // open of the folder holds it (in this process or another); an error when the folder
    // cannot be opened or the lock call fails.
    static Result<std::optional<DirLock>> try_acquire(const Path& dir);

    DirLock(DirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirLock& operator=(DirLock&&) = delete;
    DirLock(const DirLock&) = delete;
    ~DirLock();

    // Keeps the lock until the process ends: the descriptor is never closed, so no teardown
    // order can release it while threads of this process still write in the folder.
    void keep_until_exit() && { fd_ = -1; }

private:
    explicit DirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace orvanel::fs

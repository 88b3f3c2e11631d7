/*
 * Takes a folder's lock in two steps, open then flock, each retried when a signal interrupts it. A
 * fault reported by faults::check replaces the system call and is passed on through errno, so both
 * kinds of failure leave by the same path.
 */
#include "core/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace orvanel::fs {

Result<std::optional<DirLock>> DirLock::try_acquire(const Path& dir) {
    int fd = -1;
    if (int err = faults::check(Op::Open, dir)) {
        errno = err;
    } else {
        do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return fail(os_error(errno, Op::Open, dir));
    // From here the descriptor has an owner, so the busy and error returns below close it.
    DirLock lock(fd);
    int rc;
    if (int err = faults::check(Op::Lock, dir)) {
        errno = err;
        rc = -1;
    } else {
        do rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) return std::optional<DirLock>(std::move(lock));
    if (errno == EWOULDBLOCK) return std::optional<DirLock>();
    return fail(os_error(errno, Op::Lock, dir));
}

DirLock::~DirLock() {
    // fd_ is -1 after a move or keep_until_exit, and nothing is closed then.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvanel::fs

/*
 * Wraps POSIX file, mapping and directory calls, turning a failed call's errno into an EngineError
 * through os_error. Calls made through retry first ask faults::check for an injected errno, then
 * run, and start over on EINTR; map, remove_tree, create_dirs and list_dir consult faults::check
 * once themselves. File and Mapping each own one kernel resource and give it up on destruction or
 * when assigned over. Replacing a file builds on these: a lock per path, then a synced temporary
 * file, a rename and a folder sync, in that order. The fault list is process-wide and shared by
 * all threads.
 */
#include "core/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/piece_cursor.h"

namespace orvanel::fs {

namespace {

// Lets check() skip the mutex while no fault was added. It stays true after the faults are used
// up, until clear().
std::atomic<bool> g_faults_armed{false};
std::mutex g_faults_mu;
std::vector<Fault> g_faults;
std::atomic<int> g_injected{0};

// Runs a syscall-like lambda (returning -1 and setting errno on failure), retrying EINTR,
// with injected faults taking the place of the real call.
template <typename F>
auto retry(Op op, const Path& path, F&& call) -> decltype(call()) {
    // Each pass asks for a fault again, so an injected EINTR with times = 1 is used up on the
    // first pass and the real call runs on the second. On failure errno is left set, and callers
    // must read it before making another call that could change it.
    for (;;) {
        if (int err = faults::check(op, path)) {
            errno = err;
            if (err == EINTR) continue;
            return -1;
        }
        auto r = call();
        if (r == -1 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

namespace faults {
void add(Fault fault) {
    std::lock_guard lock(g_faults_mu);
    g_faults.push_back(std::move(fault));
    g_faults_armed.store(true, std::memory_order_release);
}
void clear() {
    std::lock_guard lock(g_faults_mu);
    g_faults.clear();
    g_faults_armed.store(false, std::memory_order_release);
    g_injected.store(0);
}
int injected() {
    return g_injected.load();
}
int check(Op op, const Path& path) {
    if (!g_faults_armed.load(std::memory_order_acquire)) return 0;
    // A copy of the fault's hold, run after the lock is released: a hold may block, and meanwhile
    // other threads must be able to pass check(), and add() or clear() may change the vector.
    std::function<void()> hold;
    int error = 0;
    {
        std::lock_guard lock(g_faults_mu);
        for (auto& f : g_faults) {
            if (f.op != op || f.times == 0) continue;
            if (f.thread && *f.thread != std::this_thread::get_id()) continue;
            if (!f.path_contains.empty() && path.native().find(f.path_contains) == std::string::npos) continue;
            // A skipped call does not end the search, so a later fault in the list can still take
            // it. With skip = 2 and times = 1, the first two matching calls pass, the third fails
            // and the rest run.
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            // A negative times is not counted down and so keeps matching; a count that reaches 0
            // is passed over by the test above.
            if (f.times > 0) --f.times;
            g_injected.fetch_add(1);
            hold = f.hold;
            error = f.error;
            break;
        }
    }
    if (hold) hold();
    return error;
}
}  // namespace faults

EngineError os_error(int err, Op op, const Path& path) {
    // Only operations that claim space report DiskFull. ENOSPC from a sync falls through to
    // FsyncFailed, so callers can tell that written data may not have reached the disk.
    if ((err == ENOSPC || err == EDQUOT) && (op == Op::Write || op == Op::Allocate || op == Op::Truncate))
        return EngineError::disk_full(path.string());
    if (op == Op::Sync) return EngineError::fsync_failed(path.string(), IoError::from_errno(err).display());
    return EngineError::io_errno(err);
}

Result<File> File::open(const Path& path, OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::ReadOnly:
            flags |= O_RDONLY;
            break;
        case OpenMode::ReadWrite:
            flags |= O_RDWR;
            break;
        case OpenMode::Create:
            flags |= O_RDWR | O_CREAT;
            break;
        case OpenMode::CreateTruncate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        // O_EXCL makes the existence test and the creation one atomic step, so of two racing
        // creators only one succeeds.
        case OpenMode::CreateNew:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            break;
        case OpenMode::Append:
            flags |= O_RDWR | O_CREAT | O_APPEND;
            break;
    }
    // The 0644 permissions matter only when the call creates the file, and the process umask is
    // applied to them.
    int fd = retry(Op::Open, path, [&] { return ::open(path.c_str(), flags, 0644); });
    if (fd < 0) return fail(os_error(errno, Op::Open, path));
    return File(fd, path);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
    o.fd_ = -1;
}
File& File::operator=(File&& o) noexcept {
    // Without this test, assigning a File to itself would close the descriptor it is about to
    // keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}
File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Status File::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so neither a second close() nor the destructor can close a number
    // the kernel may have handed out again. For the same reason EINTR is not retried: on Linux the
    // descriptor is already released.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno, Op::Write, path_));
    return {};
}

// Loops because pread may return less than asked before the end of the file. For a 100-byte file,
// a 64-byte buffer at offset 80 gets 20 bytes, then 0, and the result is 20. The descriptor's own
// position is neither used nor moved.
Result<size_t> File::read_at(std::span<uint8_t> buf, uint64_t offset) const {
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = retry(Op::Read, path_, [&] {
            return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        });
        if (n < 0) return fail(os_error(errno, Op::Read, path_));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

Status File::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
    ORVANEL_ASSIGN(size_t n, read_at(buf, offset));
    if (n != buf.size()) return fail(EngineError::io(IoError{0, "unexpected end of file"}));
    return {};
}

Status File::write_all_at(std::span<const uint8_t> data, uint64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = retry(Op::Write, path_, [&] {
            return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        });
        if (n < 0) return fail(os_error(errno, Op::Write, path_));
        // A zero return would otherwise loop forever. The error carries the full size asked for
        // and the bytes written before the stall.
        if (n == 0) return fail(EngineError::short_write(path_.string(), data.size(), done));
        done += static_cast<size_t>(n);
    }
    return {};
}

Status File::write_all_gathered(std::span<const std::span<const uint8_t>> pieces, uint64_t offset) {
    // A short write ends anywhere: the next call starts inside the piece it ended in.
    constexpr size_t kMaxPieces = IOV_MAX;
    uint64_t total = 0;
    for (auto piece : pieces) total += piece.size();
    // Stands just past the last byte written, in step with `done`. After 15 bytes of pieces sized
    // 10 and 20, the next call starts 5 bytes into the second piece, at offset + 15.
    PieceCursor written(pieces);
    iovec iov[kMaxPieces];
    for (uint64_t done = 0; done < total;) {
        int count = 0;
        // Filling iov advances this copy only, so pieces beyond the limit, or not reached by a
        // short write, are gathered again next time.
        PieceCursor left = written;
        for (auto part = left.next(); !part.empty() && count < static_cast<int>(kMaxPieces); part = left.next())
            iov[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
        ssize_t n =
            retry(Op::Write, path_, [&] { return ::pwritev(fd_, iov, count, static_cast<off_t>(offset + done)); });
        if (n < 0) return fail(os_error(errno, Op::Write, path_));
        if (n == 0) return fail(EngineError::short_write(path_.string(), total, done));
        done += static_cast<uint64_t>(n);
        written.skip(static_cast<uint64_t>(n));
    }
    return {};
}

Status File::sync() {
    // Only EINTR is repeated. After another failure the kernel may already treat the unwritten
    // pages as clean, so a second fsync that succeeds would prove nothing.
    if (retry(Op::Sync, path_, [&] { return ::fsync(fd_); }) != 0) return fail(os_error(errno, Op::Sync, path_));
    return {};
}

Status File::datasync() {
    if (retry(Op::Sync, path_, [&] { return ::fdatasync(fd_); }) != 0) return fail(os_error(errno, Op::Sync, path_));
    return {};
}

Status File::truncate(uint64_t length) {
    if (retry(Op::Truncate, path_, [&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0)
        return fail(os_error(errno, Op::Truncate, path_));
    return {};
}

Status File::allocate(uint64_t offset, uint64_t length) {
    // posix_fallocate returns the error instead of setting errno.
    int rc = retry(Op::Allocate, path_, [&] {
        // Recast as -1 with errno set, the form retry and os_error work from.
        int e = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
        if (e == 0) return 0;
        errno = e;
        return -1;
    });
    if (rc != 0) return fail(os_error(errno, Op::Allocate, path_));
    return {};
}

void File::drop_cached(uint64_t offset, uint64_t length) {
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

Result<uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(os_error(errno, Op::Read, path_));
    return static_cast<uint64_t>(st.st_size);
}

Result<Mapping> Mapping::map(const File& file, uint64_t length, bool writable) {
    Mapping m;
    m.path_ = file.path();
    // mmap rejects a zero length, so an empty mapping keeps a null data_, which flush and the
    // destructor take as nothing to do.
    if (length == 0) return m;
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    if (int err = faults::check(Op::Map, file.path())) return fail(os_error(err, Op::Map, file.path()));
    // MAP_SHARED carries stores through to the file. The mapping outlives the File: closing the
    // descriptor does not unmap it.
    void* p = ::mmap(nullptr, length, prot, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) return fail(os_error(errno, Op::Map, file.path()));
    m.data_ = static_cast<uint8_t*>(p);
    m.length_ = length;
    return m;
}

Mapping::Mapping(Mapping&& o) noexcept : data_(o.data_), length_(o.length_), path_(std::move(o.path_)) {
    o.data_ = nullptr;
    o.length_ = 0;
}
Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (data_) ::munmap(data_, length_);
        data_ = o.data_;
        length_ = o.length_;
        path_ = std::move(o.path_);
        o.data_ = nullptr;
        o.length_ = 0;
    }
    return *this;
}
Mapping::~Mapping() {
    if (data_) ::munmap(data_, length_);
}

Status Mapping::flush(uint64_t offset, uint64_t length) {
    if (!data_ || length == 0) return {};
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // msync needs a page-aligned start, while the end is clipped to the mapping. With 4096-byte
    // pages, offset 5000 and length 100 sync bytes 4096 up to 5100.
    uint64_t start = offset / page * page;
    uint64_t end = std::min(offset + length, length_);
    if (start >= end) return {};
    if (retry(Op::Sync, path_, [&] { return ::msync(data_ + start, end - start, MS_SYNC); }) != 0)
        return fail(os_error(errno, Op::Sync, path_));
    return {};
}

Result<std::vector<uint8_t>> read_head(const File& file, uint64_t size) {
    std::vector<uint8_t> out;
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(EngineError::io_errno(ENOMEM));
    } catch (const std::length_error&) {
        return fail(EngineError::io_errno(ENOMEM));
    }
    ORVANEL_ASSIGN(size_t n, file.read_at(out, 0));
    // Drops the zeroed tail when the file ended before `size`, for instance because it shrank
    // after being measured.
    out.resize(n);
    return out;
}

Result<std::vector<uint8_t>> read_file(const Path& path) {
    ORVANEL_ASSIGN(File f, File::open(path, OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    return read_head(f, size);
}

Status write_file_atomic(const Path& path, std::span<const uint8_t> data, const Path& tmp) {
    {
        ORVANEL_ASSIGN(File f, File::open(tmp, OpenMode::CreateTruncate));
        ORVANEL_TRY(f.write_all_at(data, 0));
        // Must come before the rename; otherwise a crash could leave the new name on a file whose
        // contents never reached the disk.
        ORVANEL_TRY(f.sync());
    }
    ORVANEL_TRY(rename_path(tmp, path));
    // Makes the rename itself durable. A bare file name has no parent path, so the current
    // directory is synced.
    return sync_dir(path.parent_path().empty() ? Path(".") : path.parent_path());
}

Path tmp_sibling(const Path& path) {
    Path tmp = path;
    // Appends to the name without a separator. Staying in the same folder keeps the rename within
    // one filesystem, as rename requires.
    tmp += ".tmp";
    return tmp;
}

Status replace_file(const Path& path, std::span<const uint8_t> bytes) {
    // Writers of one path take turns; paths hash onto a fixed set of locks.
    static std::mutex locks[64];
    if (path.has_parent_path()) ORVANEL_TRY(create_dirs(path.parent_path()));
    // Equal path strings pick the same lock. Different paths may share one too, which costs only
    // waiting.
    std::lock_guard lock(locks[std::hash<std::string>{}(path.string()) % 64]);
    return write_file_atomic(path, bytes, tmp_sibling(path));
}

Status rename_path(const Path& from, const Path& to) {
    // Faults are matched against the destination path, not the source.
    if (retry(Op::Rename, to, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0)
        return fail(os_error(errno, Op::Rename, to));
    return {};
}

Status sync_dir(const Path& dir) {
    int fd = retry(Op::Open, dir, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return fail(os_error(errno, Op::Open, dir));
    int rc = retry(Op::Sync, dir, [&] { return ::fsync(fd); });
    // Saved because the close below may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error(err, Op::Sync, dir));
    return {};
}

Status remove_file(const Path& path) {
    if (retry(Op::Remove, path, [&] { return ::unlink(path.c_str()); }) != 0 && errno != ENOENT)
        return fail(os_error(errno, Op::Remove, path));
    return {};
}

Status remove_tree(const Path& path) {
    if (int err = faults::check(Op::Remove, path)) return fail(os_error(err, Op::Remove, path));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(os_error(ec.value(), Op::Remove, path));
    return {};
}

Status create_dirs(const Path& path) {
    if (int err = faults::check(Op::Mkdir, path)) return fail(os_error(err, Op::Mkdir, path));
    std::error_code ec;
    // Directories that already exist are not an error, so replace_file can call this each time.
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value(), Op::Mkdir, path));
    return {};
}

// Uses lstat, so a dangling symlink counts as existing. Any lstat failure gives false, not only a
// missing entry.
bool path_exists(const Path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> list_dir(const Path& dir) {
    if (int err = faults::check(Op::List, dir)) return fail(os_error(err, Op::List, dir));
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(os_error(errno, Op::List, dir));
    std::vector<DirEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        EntryType type = EntryType::Other;
        unsigned char t = e->d_type;
        // Some filesystems do not fill in d_type, so the type is then looked up by path. An entry
        // that cannot be examined is still listed, as Other.
        if (t == DT_UNKNOWN) {
            struct stat st;
            if (::lstat((dir / name).c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode))
                    t = DT_REG;
                else if (S_ISDIR(st.st_mode))
                    t = DT_DIR;
                else if (S_ISLNK(st.st_mode))
                    t = DT_LNK;
            }
        }
        if (t == DT_REG)
            type = EntryType::File;
        else if (t == DT_DIR)
            type = EntryType::Directory;
        else if (t == DT_LNK)
            type = EntryType::Symlink;
        out.push_back({std::move(name), type});
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail(os_error(err, Op::List, dir));
    return out;
}

}  // namespace orvanel::fs

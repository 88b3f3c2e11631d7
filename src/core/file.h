// The thin file layer: every on-disk operation of the system goes through here, so that
// errors map to EngineError in one place and tests can inject ENOSPC, EIO and EINTR.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace orvanel::fs {

using Path = std::filesystem::path;

enum class Op : uint8_t { Open, Read, Write, Sync, Truncate, Allocate, Rename, Remove, Map, Mkdir, List, Lock };

enum class OpenMode : uint8_t {
    ReadOnly,        // must exist
    ReadWrite,       // must exist
    Create,          // read-write, created when missing
    CreateTruncate,  // read-write, created or emptied
    CreateNew,       // read-write, fails when it exists
    Append,          // read-write, created when missing; every write lands at the end, whatever its offset
};

class File {
public:
    static Result<File> open(const Path& path, OpenMode mode);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const Path& path() const { return path_; }

    // Reads up to buf.size() bytes; fewer only at the end of the file.
    Result<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;
    // Reads exactly buf.size() bytes or fails (Io, "unexpected end of file").
    Status read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
    // Writes every byte; ENOSPC is DiskFull, a write that makes no progress is ShortWrite.
    Status write_all_at(std::span<const uint8_t> data, uint64_t offset);
    // Writes the pieces one after another from `offset`, from where each lies (gathered writes,
    // as many calls as the system's limit on pieces a call asks), with write_all_at's errors.
    // A failed call leaves what earlier calls wrote.
    Status write_all_gathered(std::span<const std::span<const uint8_t>> pieces, uint64_t offset);
    Status sync();      // fsync: data and metadata
    Status datasync();  // fdatasync
    Status truncate(uint64_t length);
    // Reserves real blocks (never sparse) so that a full disk is an error here, not a SIGBUS later.
    Status allocate(uint64_t offset, uint64_t length);
    // Lets the kernel's cache go of the file's pages wholly within [offset, offset + length),
    // bytes on disk that nothing will read soon. A hint: a page still dirty or mapped stays.
    void drop_cached(uint64_t offset, uint64_t length);
    Result<uint64_t> size() const;
    Status close();

private:
    File(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    Path path_;
};

// A shared memory mapping of a file's first `length` bytes.
class Mapping {
public:
    static Result<Mapping> map(const File& file, uint64_t length, bool writable);

    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    uint8_t* data() const { return data_; }
    uint64_t length() const { return length_; }
    std::span<uint8_t> bytes() const { return {data_, static_cast<size_t>(length_)}; }
    // msync of a range (page-aligned outward) with MS_SYNC.
    Status flush(uint64_t offset, uint64_t length);

private:
    uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
    Path path_;
};

enum class EntryType : uint8_t { File, Directory, Symlink, Other };
struct DirEntry {
    std::string name;
    EntryType type;
};

// The whole file. A buffer the process cannot get is Io ENOMEM, never an exception.
Result<std::vector<uint8_t>> read_file(const Path& path);
// The first `size` bytes of an open file (fewer at its end), with read_file's memory rule.
Result<std::vector<uint8_t>> read_head(const File& file, uint64_t size);
// Replaces `path` by writing `tmp` beside it, syncing it, renaming it over and syncing the folder.
Status write_file_atomic(const Path& path, std::span<const uint8_t> data, const Path& tmp);
// "name.tmp" beside `path`.
Path tmp_sibling(const Path& path);
// Replaces `path` with `bytes`: creates the folder and its parents, writes "<name>.tmp",
// syncs it, renames it over `path`. Writers of the same path take turns (process-wide), so
// two of them never share the temporary file. On failure a written temporary file stays.
Status replace_file(const Path& path, std::span<const uint8_t> bytes);
Status rename_path(const Path& from, const Path& to);
Status sync_dir(const Path& dir);
Status remove_file(const Path& path);  // a missing file is not an error
Status remove_tree(const Path& path);
Status create_dirs(const Path& path);
bool path_exists(const Path& path);
// Entries in the order the operating system lists them; symlinks are reported, not followed.
Result<std::vector<DirEntry>> list_dir(const Path& dir);

// Maps an errno met during `op` on `path` to the EngineError the system reports.
EngineError os_error(int err, Op op, const Path& path);

// Test seam: fail chosen calls with a chosen errno, or hold them at a point of the test's
// choosing (a sync in flight) before they go on or fail.
struct Fault {
    Op op;
    std::string path_contains;  // empty matches every path
    int error;                  // errno to report; 0 lets the call run (after `hold`)
    int skip = 0;               // matching calls to let through first
    int times = 1;              // failures to inject; -1 for every later call
    // Runs on the calling thread, outside the seam's lock, before the call fails or runs.
    std::function<void()> hold = {};
    // Matches only the calls made on this thread: a rule meant for one call is not taken by a
    // background job that touches the same file meanwhile.
    std::optional<std::thread::id> thread = std::nullopt;
};

namespace faults {
void add(Fault fault);
void clear();
// Counts of injected faults (failures and holds) so far (for assertions).
int injected();
// Called by the layer before each operation: the errno to fail with, or 0.
int check(Op op, const Path& path);
}  // namespace faults

}  // namespace orvanel::fs

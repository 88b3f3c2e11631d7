// Capped readers and file replacement for the index files.
#include "index/index_file.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <new>

namespace orvanel::index {
namespace {

// A buffer of `size` bytes; running out of memory is an Io error, not an exception.
Result<std::vector<uint8_t>> buffer_of(uint64_t size) {
    try {
        return std::vector<uint8_t>(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(EngineError::io_errno(ENOMEM));
    } catch (const std::length_error&) {
        return fail(EngineError::io_errno(ENOMEM));
    }
}

Result<std::vector<uint8_t>> read_open_file(const fs::File& f, uint64_t size) {
    ORVANEL_ASSIGN(std::vector<uint8_t> out, buffer_of(size));
    ORVANEL_ASSIGN(size_t n, f.read_at(out, 0));
    out.resize(n);
    return out;
}

// Writers of one path take turns; paths hash onto a fixed set of locks.
std::mutex& writer_lock(const fs::Path& path) {
    static std::mutex locks[64];
    return locks[std::hash<std::string>{}(path.string()) % 64];
}

}  // namespace

std::string hex8(uint32_t value) {
    static const char* digits = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = digits[value & 15];
    return out;
}

Result<std::vector<uint8_t>> read_count_snapshot_file(const fs::Path& path, uint64_t cap) {
    ORVANEL_ASSIGN(fs::File f, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    if (size > cap) {
        return fail(EngineError::codec("snapshot file too large: " + std::to_string(size) + " bytes (cap " +
                                       std::to_string(cap) + ")"));
    }
    return read_open_file(f, size);
}

Result<std::vector<uint8_t>> read_capped_file(const fs::Path& path, uint64_t cap) {
    ORVANEL_ASSIGN(fs::File f, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    if (size > cap) {
        return fail(EngineError::codec("file " + path.string() + " too large: " + std::to_string(size) +
                                       " bytes > cap " + std::to_string(cap)));
    }
    return read_open_file(f, size);
}

Result<std::vector<uint8_t>> read_whole_file(const fs::Path& path) {
    ORVANEL_ASSIGN(fs::File f, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    return read_open_file(f, size);
}

fs::Path tmp_sibling(const fs::Path& path) {
    fs::Path tmp = path;
    tmp += ".tmp";
    return tmp;
}

Status replace_file(const fs::Path& path, std::span<const uint8_t> bytes) {
    if (path.has_parent_path()) ORVANEL_TRY(fs::create_dirs(path.parent_path()));
    std::lock_guard lock(writer_lock(path));
    return fs::write_file_atomic(path, bytes, tmp_sibling(path));
}

}  // namespace orvanel::index

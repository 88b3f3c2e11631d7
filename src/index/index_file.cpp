// The capped readers of the index files.
#include "index/index_file.h"

namespace orvanel::index {

// Reads whole index files under the caller's cap, comparing the length taken from the open handle
// before any contents are read, so an oversized file costs no buffer.
Result<std::vector<uint8_t>> read_count_snapshot_file(const fs::Path& path, uint64_t cap) {
    ORVANEL_ASSIGN(fs::File f, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    if (size > cap) {
        return fail(EngineError::codec("snapshot file too large: " + std::to_string(size) + " bytes (cap " +
                                       std::to_string(cap) + ")"));
    }
    return fs::read_head(f, size);
}

Result<std::vector<uint8_t>> read_capped_file(const fs::Path& path, uint64_t cap) {
    ORVANEL_ASSIGN(fs::File f, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, f.size());
    // A length equal to the cap still passes: with a cap of 4096, 4096 bytes are read and 4097 are
    // refused.
    if (size > cap) {
        return fail(EngineError::codec("file " + path.string() + " too large: " + std::to_string(size) +
                                       " bytes > cap " + std::to_string(cap)));
    }
    return fs::read_head(f, size);
}

}  // namespace orvanel::index

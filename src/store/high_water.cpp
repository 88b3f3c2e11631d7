// Summing the log's segments, and checking a position against them.
#include "store/high_water.h"

#include <string>

#include "wal/reader.h"
#include "wal/segment_name.h"

namespace orvanel::store {

Result<uint64_t> wal_high_water(const fs::Path& folder) {
    if (!fs::path_exists(folder)) return uint64_t{0};
    ORVANEL_ASSIGN(auto segments, wal::list_wal_segments(folder));
    uint64_t sum = 0;
    for (const auto& seg : segments) {
        ORVANEL_ASSIGN(fs::File f, fs::File::open(seg.path, fs::OpenMode::ReadOnly));
        ORVANEL_ASSIGN(uint64_t size, f.size());
        // Compares against the room left before adding, since the plain sum could wrap round to a
        // small position.
        sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
    }
    return sum;
}

// Walks the segments as one run of bytes to find the one holding the position, then tries to read
// a single record there. Later records are not checked.
std::optional<EngineError> wal_start_problem(const fs::Path& folder, uint64_t position) {
    auto segments = wal::list_wal_segments(folder);
    if (!segments) return segments.error();
    uint64_t seg_start = 0;
    for (const auto& seg : *segments) {
        auto file = fs::File::open(seg.path, fs::OpenMode::ReadOnly);
        if (!file) return file.error();
        auto length = file->size();
        if (!length) return length.error();
        const uint64_t seg_end = *length > UINT64_MAX - seg_start ? UINT64_MAX : seg_start + *length;
        // A position on a boundary belongs to the next segment. With segments of 100 and 50 bytes,
        // 100 is read at offset 0 of the second and 120 at offset 20, while 150 passes both and
        // ends in nullopt.
        if (position >= seg_end) {
            seg_start = seg_end;
            continue;
        }
        wal::SegmentReader reader(std::move(*file), *length, position - seg_start);
        // Only the outcome of the read matters; the transaction itself is dropped.
        wal::ReplayedTx tx;
        auto r = wal::read_wal_tx(reader, tx);
        if (!r) return r.error();
        return std::nullopt;
    }
    return std::nullopt;
}

EngineError log_lost_before(const fs::Path& file, uint64_t position, const fs::Path& wal_folder, uint64_t observed) {
    auto segments = wal::list_wal_segments(wal_folder);
    // When the segments cannot be listed, or there are none, the message names the folder instead.
    const fs::Path last = segments && !segments->empty() ? segments->back().path : wal_folder;
    return EngineError::wal(file.string() + " covers the log up to position " + std::to_string(position) +
                            ", but the log ends at " + std::to_string(observed) + " with " + last.string() +
                            ": it has lost acknowledged writes; refusing to serve without them");
}

}  // namespace orvanel::store

// The live headers of the record index, copied a chunk at a time under short holds of its read
// lock, for background walks that must not hold writers back for a whole pass.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/record.h"
#include "store/record_index.h"

namespace orvanel::engine {

// Each chunk resumes after the last id looked at. Records written meanwhile may or may not be
// handed out (their own write path indexed them); every entry present at the start is looked at
// once. A table that grew between two chunks has moved its entries: the walk then starts over
// and skips the ids it has already looked at.
class HeaderChunks {
public:
    static constexpr size_t kEntries = 4096;  // entries looked at per hold

    explicit HeaderChunks(const store::RecordIndex& index) : index_(index) {}

    bool done() const { return done_; }
    // The next chunk's live headers with a kind byte (possibly none).
    std::vector<RecordHeader> next();

private:
    const store::RecordIndex& index_;
    absl::flat_hash_set<uint64_t> looked_;
    std::optional<uint64_t> last_;
    size_t capacity_ = 0;
    bool restarted_ = false;
    bool done_ = false;
};

// Hands every live header to `visit` (bool(const RecordHeader&)) chunk by chunk, with the
// index's lock released between chunks; `visit` returns false to end the walk. Whether the walk
// ran to the end.
template <typename Visit>
bool for_each_live_header(const store::RecordIndex& index, Visit&& visit) {
    HeaderChunks chunks(index);
    while (!chunks.done()) {
        for (const RecordHeader& h : chunks.next())
            if (!visit(h)) return false;
    }
    return true;
}

}  // namespace orvanel::engine

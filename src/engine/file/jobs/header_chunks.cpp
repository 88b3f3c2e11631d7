// Chunked copies of the record index's live headers.
#include "engine/file/jobs/header_chunks.h"

namespace orvanel::engine {

// Walks the record index in chunks, holding its read view only while headers are copied. The
// position is kept between calls as the last id and the table's capacity, and a changed capacity
// sends the walk back to the beginning.
std::vector<RecordHeader> HeaderChunks::next() {
    std::vector<RecordHeader> out;
    std::vector<uint64_t> ids;
    out.reserve(kEntries);
    ids.reserve(kEntries);
    {
        const auto view = index_.read();
        const auto& map = view.map();
        auto it = map.begin();
        if (last_ && map.capacity() == capacity_) {
            it = map.find(*last_);  // entries are never removed
            if (it != map.end()) ++it;
        } else if (last_) {
            restarted_ = true;
        }
        capacity_ = map.capacity();
        // The bound counts entries looked at, not headers returned, so a chunk of 4096 dead or
        // already seen entries comes back empty with done() still false.
        for (; it != map.end() && ids.size() < kEntries; ++it) {
            ids.push_back(it->first);
            if (restarted_ && looked_.contains(it->first)) continue;
            if (it->second.live() && to_byte(it->second.header.kind) != 0) out.push_back(it->second.header);
        }
        done_ = it == map.end();
    }
    looked_.insert(ids.begin(), ids.end());
    if (!ids.empty()) last_ = ids.back();
    return out;
}

}  // namespace orvanel::engine

// The live-record recount over the record index.
#include "engine/file/recovery/live_tally.h"

#include "engine/live_count.h"

namespace orvanel::engine {

// Recounts live records from index headers in one pass; a header of kind 0, or one
// `counted_as_live` rejects, raises `live` alone.
void LiveTally::add(const RecordHeader& header) {
    ++live;
    const uint8_t kind = to_byte(header.kind);
    if (kind == 0 || !counted_as_live(header)) return;
    ++counted;
    // A counter at its maximum stays there instead of wrapping to 0.
    if (kind < kinds.size() && kinds[kind] != UINT64_MAX) ++kinds[kind];
}

LiveTally tally_live_headers(const store::RecordIndex& records) {
    LiveTally out;
    const auto view = records.read();
    for (const auto& [id, entry] : view.map()) {
        if (entry.live()) out.add(entry.header);
    }
    return out;
}

}  // namespace orvanel::engine

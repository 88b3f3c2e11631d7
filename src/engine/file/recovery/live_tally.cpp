// The live-record recount over the record index.
#include "engine/file/recovery/live_tally.h"

#include "engine/live_count.h"

namespace orvanel::engine {

LiveTally tally_live_headers(const store::RecordIndex& records) {
    LiveTally out;
    const auto view = records.read();
    for (const auto& [id, entry] : view.map()) {
        if (!entry.live()) continue;
        ++out.live;
        const uint8_t kind = to_byte(entry.header.kind);
        if (kind == 0 || !counted_as_live(entry.header)) continue;
        ++out.counted;
        if (kind < out.kinds.size() && out.kinds[kind] != UINT64_MAX) ++out.kinds[kind];
    }
    return out;
}

}  // namespace orvanel::engine

// The default bodies of the Engine interface.
#include "engine/engine.h"

namespace orvanel::engine {

Result<std::vector<AnnHit>> Engine::ann_search_filtered(AnnQuery query) {
    return ann_search(std::move(query.query), query.k, query.as_of);
}

Result<std::vector<TimelineVersion>> Engine::get_timeline(Rid, int64_t, int64_t) {
    return fail(EngineError::not_implemented());
}

Result<bool> Engine::tombstone_at(Rid, int64_t) { return fail(EngineError::not_implemented()); }

Result<std::vector<Rid>> Engine::tombstone_at_batch(std::vector<TombstoneItem> items) {
    std::vector<Rid> rejected;
    for (const TombstoneItem& item : items) {
        if (!tombstone_at(item.rid, item.invalid_at)) rejected.push_back(item.rid);
    }
    return rejected;
}

}  // namespace orvanel::engine

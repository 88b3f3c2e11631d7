/*
 * Raises and reads the per-record token counters, each raise inside the map entry's callback so
 * that concurrent grants get different tokens.
 */
#include "coord/fencing_token.h"

#include "core/log.h"

namespace orvanel::coord {

FencingToken FencingCounters::next(uint64_t rid) {
    return counters_.with_entry(rid, [&](auto& entry) {
        // A new entry starts at 0, so the first token is 1.
        uint64_t token = ++entry.get_or_insert();
        if (token > kFencingWarnAbove)
            log::warn(kFencingLogTarget, "fencing token approaching u64::MAX", {{"rid", rid}, {"token", token}});
        return token;
    });
}

FencingToken FencingCounters::current(uint64_t rid) const {
    return counters_.find(rid).value_or(0);
}

void FencingCounters::set_for_test(uint64_t rid, FencingToken value) {
    counters_.with_entry(rid, [&](auto& entry) { entry.get_or_insert() = value; });
}

}  // namespace orvanel::coord

// RecordLocks: serialises the writes that rewrite or delete a record already stored (update,
// time tombstones, deletes). Each reads the record, then writes it; without a lock over both, a
// write that read the record before a racing delete committed would write it back afterwards
// (the delete acknowledged, the record live again), and two racing deletes would both find it
// live and lower its kind's count twice.
//
// Ids map onto a fixed set of mutexes: two ids that share one merely take turns. Lock order:
// these before the record store's commit gate, never the other way round; a caller holds one
// id's lock, or a whole batch's taken by lock_all.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "core/ids.h"
#include "store/record_index.h"

namespace orvanel::engine {

class RecordLocks {
public:
    using Hold = std::unique_lock<std::mutex>;

    Hold lock(Rid rid) { return Hold(stripes_[stripe_of(rid)]); }

    // The locks of every id, each mutex once and in ascending order, so that two batches
    // never wait on each other in a cycle.
    std::vector<Hold> lock_all(std::span<const Rid> rids) {
        std::vector<size_t> stripes;
        stripes.reserve(rids.size());
        for (Rid rid : rids) stripes.push_back(stripe_of(rid));
        std::ranges::sort(stripes);
        stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
        std::vector<Hold> held;
        held.reserve(stripes.size());
        for (size_t s : stripes) held.emplace_back(stripes_[s]);
        return held;
    }

private:
    static constexpr size_t kStripes = 1024;
    static size_t stripe_of(Rid rid) { return store::record_id_hash(rid.raw()) % kStripes; }

    std::array<std::mutex, kStripes> stripes_;
};

}  // namespace orvanel::engine

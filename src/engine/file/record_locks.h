// RecordLocks: serialises the writes that rewrite or delete a record already stored (update,
// time tombstones, deletes). Each reads the record, then writes it; without a lock over both, a
// write that read the record before a racing delete committed would write it back afterwards
// (the delete acknowledged, the record live again), and two racing deletes would both find it
// live and lower its kind's count twice.
//
// Ids map onto a fixed set of mutexes: two ids that share one merely take turns. Lock order:
// these before the record store's commit gate, never the other way round (stated where a
// database holds both); a caller holds one id's lock, or a whole batch's.
//
// For the lock annotations the set is one capability: a Hold stands for the stripes it took.
#pragma once

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "core/ids.h"
#include "core/thread_annotations.h"
#include "store/record_index.h"

namespace orvanel::engine {

class CAPABILITY("mutex") RecordLocks {
public:
    // Holds one id's lock, or the locks of every id of a batch, for its scope.
    class SCOPED_CAPABILITY Hold {
    public:
        Hold(RecordLocks& locks, Rid rid) ACQUIRE(locks) NO_THREAD_SAFETY_ANALYSIS {
            held_.push_back(&locks.stripes_[stripe_of(rid)]);
            held_.back()->lock();
        }
        // Each mutex once and in ascending order, so that two batches never wait on each other
        // in a cycle.
        Hold(RecordLocks& locks, std::span<const Rid> rids) ACQUIRE(locks) NO_THREAD_SAFETY_ANALYSIS {
            absl::InlinedVector<size_t, 1> stripes;
            stripes.reserve(rids.size());
            for (Rid rid : rids) stripes.push_back(stripe_of(rid));
            std::ranges::sort(stripes);
            stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
            held_.reserve(stripes.size());
            for (size_t s : stripes) {
                held_.push_back(&locks.stripes_[s]);
                held_.back()->lock();
            }
        }
        ~Hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
            for (Mutex* mu : held_) mu->unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        absl::InlinedVector<Mutex*, 1> held_;
    };

private:
    static constexpr size_t kStripes = 1024;
    static size_t stripe_of(Rid rid) { return store::record_id_hash(rid.raw()) % kStripes; }

    std::array<Mutex, kStripes> stripes_;
};

}  // namespace orvanel::engine

// UnseenRecords: the ids of records that a write has stored but not yet made live (a bulk
// vector-blob create whose vectors only the node log holds stores its records deleted, and makes
// them live once the log is durable). Such a record was never live: a write that names it finds
// no record, where a record that was live and has been deleted would take a second delete.
//
// An id is held from before the store's log commit names it, so anyone who finds it in the record
// index also finds it here, until the write has made it live (or has given up on it).
#pragma once

#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/thread_annotations.h"

namespace orvanel::engine {

class UnseenRecords {
public:
    // The ids one write holds: added as the store names them, released at the latest when it ends.
    class Hold {
    public:
        explicit Hold(UnseenRecords& set) : set_(set) {}
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        void add(std::span<const Rid> rids) {
            ids_.insert(ids_.end(), rids.begin(), rids.end());
            set_.add(rids);
        }
        // The records are live (or left deleted for good): they are ordinary records again.
        void release() {
            set_.remove(ids_);
            ids_.clear();
        }

    private:
        UnseenRecords& set_;
        std::vector<Rid> ids_;
    };

    bool holds(Rid rid) const EXCLUDES(mu_) {
        if (held_.load(std::memory_order_acquire) == 0) return false;
        Lock lock(mu_);
        return ids_.contains(rid.raw());
    }

private:
    void add(std::span<const Rid> rids) EXCLUDES(mu_) {
        Lock lock(mu_);
        for (Rid rid : rids) ids_.insert(rid.raw());
        held_.store(ids_.size(), std::memory_order_release);
    }
    void remove(std::span<const Rid> rids) EXCLUDES(mu_) {
        if (rids.empty()) return;
        Lock lock(mu_);
        for (Rid rid : rids) ids_.erase(rid.raw());
        held_.store(ids_.size(), std::memory_order_release);
    }

    mutable Mutex mu_;
    absl::flat_hash_set<uint64_t> ids_ GUARDED_BY(mu_);
    std::atomic<size_t> held_{0};  // ids_.size(), read without the lock
};

}  // namespace orvanel::engine

// DropState: whether a database was dropped or closed for good, and the hold that keeps a drop
// or the engine's end from passing a writer of its files, so no file lands in a removed folder,
// in a later database created under the same name, or in the folder that a later engine opened.
#pragma once

#include <atomic>
#include <utility>

#include "core/thread_annotations.h"

namespace orvanel::engine {

class DropState {
public:
    // Runs fn() unless the database was dropped, holding off a drop until fn returns. Every
    // writer of a database's files outside the request path (close, flush, background jobs,
    // the triggered checkpoint) goes through here. False when dropped (fn did not run).
    template <typename F>
    bool run_unless_dropped(F&& fn) const EXCLUDES(mu_) {
        // A drop that is waiting turns new holders away, so a stream of short holds by the
        // jobs cannot keep it waiting.
        if (dropping_.load(std::memory_order_acquire)) return false;
        SharedLock hold(mu_);
        if (dropped_) return false;
        std::forward<F>(fn)();
        return true;
    }

    // Marks the database dropped once the writers running now have finished; later ones skip.
    void mark_dropped() EXCLUDES(mu_) {
        dropping_.store(true, std::memory_order_release);
        Lock hold(mu_);
        dropped_ = true;
    }

    // The engine's end, after the database's last close: its files are final, and a job that
    // still holds it stops as after a drop.
    void mark_closed() EXCLUDES(mu_) { mark_dropped(); }

    // Cheap check for loops between their holds: dropped or closed for good.
    bool dropped() const { return dropping_.load(std::memory_order_acquire); }

private:
    mutable SharedMutex mu_;
    std::atomic<bool> dropping_{false};
    bool dropped_ GUARDED_BY(mu_) = false;
};

}  // namespace orvanel::engine

// DropState: whether a database was dropped, and the hold that keeps a drop from passing a
// writer of its index files, so no file lands in a removed folder or in a later database
// created under the same name.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvanel::engine {

class DropState {
public:
    // Runs fn() unless the database was dropped, holding off a drop until fn returns. Every
    // writer of a database's index or snapshot files by path (close, flush, background jobs)
    // goes through here. False when dropped (fn did not run).
    template <typename F>
    bool run_unless_dropped(F&& fn) const {
        std::shared_lock hold(mu_);
        if (dropped_) return false;
        std::forward<F>(fn)();
        return true;
    }

    // Marks the database dropped once the writers running now have finished; later ones skip.
    void mark_dropped() {
        std::unique_lock hold(mu_);
        dropped_ = true;
    }

    bool dropped() const {
        std::shared_lock hold(mu_);
        return dropped_;
    }

private:
    mutable std::shared_mutex mu_;
    bool dropped_ = false;
};

}  // namespace orvanel::engine

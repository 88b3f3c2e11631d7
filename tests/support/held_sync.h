// Holds a sync in flight for as long as a test needs: the next sync of a matching file stops
// in the file layer until released, then runs or fails with the chosen errno. Tests build
// their state (waiters queued behind it) by polling predicates, never by sleeping.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/file.h"
#include "support/eventually.h"

namespace orvanel::testing {

class HeldSync {
public:
    // Holds the next sync of a file whose path contains `path_part` (after `skip` others);
    // once released it fails with `error`, or runs when `error` is 0.
    explicit HeldSync(std::string path_part, int error = 0, int skip = 0) {
        fs::faults::add({fs::Op::Sync, std::move(path_part), error, skip, 1, [this] {
                             std::unique_lock lock(mu_);
                             entered_ = true;
                             cv_.notify_all();
                             cv_.wait(lock, [this] { return released_; });
                         }});
    }
    ~HeldSync() { release(); }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;

    // True once a sync is held.
    bool entered() {
        std::lock_guard lock(mu_);
        return entered_;
    }
    void wait_entered() {
        EXPECT_TRUE(eventually([this] { return entered(); })) << "sync not entered";
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace orvanel::testing

// A pool of named worker threads fed from one queue. A fixed pool (min == max) serves cheap
// work; an elastic pool grows a thread whenever every thread is busy, up to its limit, so
// work that blocks in the disk does not hold up work queued behind it. Work wakes the worker
// that went idle last (its caches are warm, and the ones idle longest can age out), each
// worker parked on a wait of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "rt/task.h"
#include "rt/thread.h"

namespace orvanel::rt {

struct PoolOptions {
    std::string name = "orvanel-worker";  // every thread of the pool carries this name
    size_t min_threads = 1;               // started at once and kept for the pool's life
    size_t max_threads = 1;               // never more threads than this
    // A thread above min_threads that found no work for this long ends.
    std::chrono::milliseconds keep_alive{10'000};
};

class WorkerPool {
public:
    // Starts min_threads threads; fails when one of them cannot be started.
    static Result<std::unique_ptr<WorkerPool>> start(PoolOptions options);
    ~WorkerPool();  // shutdown()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; false once shutdown has begun (the task is then dropped unrun).
    // An exception escaping the task is logged and ends only that task.
    bool post(Task task);

    // Refuses new tasks and drops the queued ones without running them; returns at once.
    // From here on no task starts on this pool.
    void close();
    // close(), then waits for the running tasks to return and joins every thread. Must not
    // be called from one of the pool's own threads (it would wait for itself): that aborts.
    void shutdown();

    bool on_pool_thread() const;
    size_t thread_count() const;
    size_t queued() const;

private:
    explicit WorkerPool(PoolOptions options) : options_(std::move(options)) {}
    Status spawn_locked();
    void worker_loop(std::list<OsThread>::iterator self);

    // Where a worker waits for work; `woken` is set, under the mutex, by the post that picks
    // it. Shared with that post, which notifies after unlocking (the worker may be gone by then).
    struct Parked {
        std::condition_variable cv;
        bool woken = false;
    };

    const PoolOptions options_;
    mutable std::mutex mu_;
    std::condition_variable done_cv_;
    std::deque<Task> queue_;
    std::list<OsThread> live_;                     // threads running worker_loop
    std::vector<OsThread> finished_;               // threads that left worker_loop, to be joined
    std::vector<std::shared_ptr<Parked>> parked_;  // idle workers not yet picked, the last at the back
    bool closed_ = false;
};

}  // namespace orvanel::rt

// Worker pool: one mutex-guarded queue, idle threads parked each on a condition variable of
// its own and picked last-in first-out, growth on demand and idle exit above the floor.
#include "rt/pool.h"

#include "core/check.h"
#include "core/log.h"

namespace orvanel::rt {
namespace {
thread_local const WorkerPool* t_pool = nullptr;
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(PoolOptions options) {
    ORVANEL_CHECK(options.max_threads >= 1 && options.min_threads <= options.max_threads,
                  "pool needs 1 <= max_threads and min_threads <= max_threads");
    std::unique_ptr<WorkerPool> pool(new WorkerPool(std::move(options)));
    std::unique_lock lock(pool->mu_);
    for (size_t i = 0; i < pool->options_.min_threads; ++i) {
        if (auto started = pool->spawn_locked(); !started) {
            lock.unlock();
            pool->shutdown();
            return fail(std::move(started).error());
        }
    }
    return pool;
}

WorkerPool::~WorkerPool() {
    shutdown();
}

Status WorkerPool::spawn_locked() {
    // The node exists before the thread so the thread can find itself; the thread takes the
    // mutex (held here) before it looks at the node.
    auto self = live_.emplace(live_.end());
    auto thread = OsThread::start(options_.name, [this, self] { worker_loop(self); });
    if (!thread) {
        live_.erase(self);
        log::warn(kLogTarget, "could not start a worker thread",
                  {{"pool", options_.name}, {"error", thread.error().display()}});
        return fail(std::move(thread).error());
    }
    *self = std::move(*thread);
    return {};
}

bool WorkerPool::post(Task task) {
    std::vector<OsThread> to_join;
    std::shared_ptr<Parked> wake;
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        queue_.push_back(std::move(task));
        if (!parked_.empty()) {
            // One picked worker per queued task: a picked worker takes a task before it parks.
            wake = std::move(parked_.back());
            parked_.pop_back();
            wake->woken = true;
        } else if (live_.size() < options_.max_threads) {
            (void)spawn_locked();  // on failure the task waits for a thread that frees up
        }
        to_join.swap(finished_);
    }
    // Woken after the unlock, so the worker does not wake only to sleep again on the mutex. A
    // late notify that finds the worker waiting again (the task taken meanwhile) wakes it to
    // find `woken` unset: it waits on.
    if (wake) wake->cv.notify_one();
    for (auto& t : to_join) t.join();
    return true;
}

void WorkerPool::worker_loop(std::list<OsThread>::iterator self) {
    t_pool = this;
    auto parked = std::make_shared<Parked>();
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_guarded(task);
            task = nullptr;  // captures die outside the lock: their destructors may post
            lock.lock();
            continue;
        }
        if (closed_) break;
        parked->woken = false;
        parked_.push_back(parked);
        auto ready = [&] { return closed_ || parked->woken; };
        bool woken = true;
        if (live_.size() > options_.min_threads) {
            woken = parked->cv.wait_for(lock, options_.keep_alive, ready);
        } else {
            parked->cv.wait(lock, ready);
        }
        if (!parked->woken) std::erase(parked_, parked);  // timed out or closing: still listed
        if (!woken && live_.size() > options_.min_threads) break;
    }
    finished_.push_back(std::move(*self));
    live_.erase(self);
    done_cv_.notify_all();
}

void WorkerPool::close() {
    std::deque<Task> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    for (auto& p : parked_) p->cv.notify_one();
    // `dropped` dies after the lock is released: a dropped task's captures may try to post.
}

void WorkerPool::shutdown() {
    ORVANEL_CHECK(!on_pool_thread(), "worker pool shut down from one of its own threads");
    close();
    std::vector<OsThread> to_join;
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [this] { return live_.empty(); });
        to_join.swap(finished_);
    }
    for (auto& t : to_join) t.join();
}

bool WorkerPool::on_pool_thread() const {
    return t_pool == this;
}

size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mu_);
    return live_.size();
}

size_t WorkerPool::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace orvanel::rt

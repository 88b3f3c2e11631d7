// Internal to the module: the shared state behind a Runtime. Timer handles hold it too, so the
// io_context outlives every asio object that timers own.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/pool.h"
#include "rt/runtime.h"
#include "rt/thread.h"

namespace orvanel::rt::detail {

struct Core {
    // One io_context per io thread, each run by that thread alone, so whatever lives on one
    // (a connection, a timer) never changes threads. Declared first so they are destroyed
    // last: pending handlers own timer state whose asio objects must die while the io_context
    // still exists. The first serves timers and signals.
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    boost::asio::io_context& io = *ios.emplace_back(std::make_unique<boost::asio::io_context>(1));
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<OsThread> io_threads;
    std::unique_ptr<WorkerPool> cheap;
    std::unique_ptr<WorkerPool> blocking;
    std::atomic<bool> stopping{false};
    std::mutex shutdown_mu;

    // Stop-signal state (SIGINT, SIGTERM), under signal_mu.
    std::mutex signal_mu;
    std::unique_ptr<boost::asio::signal_set> signals;
    bool stop_installed = false;
    bool stop_seen = false;
    std::promise<void> stop_promise;
    std::shared_future<void> stop_future = stop_promise.get_future().share();

    WorkerPool& pool(Lane lane) { return lane == Lane::Cheap ? *cheap : *blocking; }
    bool post(Lane lane, Task task) {
        if (stopping.load(std::memory_order_acquire)) return false;
        return pool(lane).post(std::move(task));
    }
    bool on_own_thread() const;
};

}  // namespace orvanel::rt::detail

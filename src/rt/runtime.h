// The runtime that start-up builds once and hands to whoever needs it: a few io threads, each
// running an io_context of its own (the first also serves timers and signals), and two worker
// lanes for tasks. There is no ambient
// "current runtime": code that spawns work is given the Runtime.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "rt/async.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace orvanel::rt {

enum class Lane : uint8_t {
    // Short work that never waits on the disk or a lock held across I/O: a fixed pool of one
    // thread per processor.
    Cheap,
    // Engine work that may block (fsync, file reads, long rebuilds): an elastic pool that
    // starts a thread whenever all of its threads are busy, up to its limit, so a task queued
    // behind many blocked ones still starts at once.
    Blocking,
};

struct RuntimeOptions {
    size_t io_threads = 0;            // threads, an io_context each; 0: a quarter of the processors, 2 to 4
    size_t cheap_threads = 0;         // 0: one per available processor
    size_t blocking_min_threads = 4;  // kept even when idle
    // Tasks beyond this many blocked ones queue: enough for the disk's work to overlap (commits
    // share their fsyncs), few enough that a flood of calls cannot start hundreds of threads.
    size_t blocking_max_threads = 64;
    std::chrono::milliseconds blocking_keep_alive{10'000};  // idle time before a thread above the floor leaves
};

namespace detail {
struct Core;
}

class Runtime {
public:
    // Starts every thread; fails with an Io error when the operating system refuses one.
    static Result<Runtime> build(RuntimeOptions options = {});

    Runtime(Runtime&& other) noexcept = default;
    Runtime& operator=(Runtime&&) = delete;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // shutdown()

    // The first io_context, for asio objects of other modules (sockets, their own timers).
    boost::asio::io_context& io();
    // Every io_context, the first one first, each run by one thread: a connection placed on
    // one stays on its thread, so its reads, writes, timers and inline work never change hands.
    std::vector<boost::asio::io_context*> io_contexts();

    // Runs `task` on `lane`; false (the task dropped unrun) once shutdown has begun.
    // An exception escaping the task is logged and ends only that task.
    bool post(Lane lane, Task task);

    // Runs `fn` on `lane` and hands its result back through the future. An exception escaping
    // `fn` is logged and stored in the future. If the runtime shuts down before `fn` runs,
    // the future reports a broken promise.
    template <typename F>
    auto submit(Lane lane, F fn) -> std::future<std::invoke_result_t<F&>>;

    // A timer task whose first tick is due `first_delay` from now and later ones as
    // `schedule` places them, one `period` apart (period > 0). Each tick runs `tick` on
    // `lane`; ticks of one task never overlap. Once shutdown has begun the handle comes back
    // inactive and nothing is started.
    TaskHandle spawn_interval(Duration first_delay, Duration period, TickSchedule schedule, Lane lane, Task tick);

    // Stop signals: Ctrl-C (SIGINT) and SIGTERM, which a service manager sends; either asks
    // for the same graceful stop. The first of these calls installs the handler (until then
    // both keep the operating system's default); watch_stop_signals says whether that worked,
    // and after a failure stop_signal never fires. At the first of them the future becomes
    // ready; after that both are given back their default, so a second one ends a shutdown
    // that hangs. shutdown() also gives them back their default.
    Status watch_stop_signals();
    std::shared_future<void> stop_signal();

    // Stops the runtime: no task starts after this begins (posts are refused, timers no
    // longer fire), queued tasks are dropped unrun, running tasks finish, then every thread
    // is joined. Idempotent. Must be called from a thread that is not one of the runtime's
    // own (that aborts). Asio objects of other modules must be released before the last
    // TaskHandle and the Runtime are gone.
    void shutdown();
    bool is_shutting_down() const;

    // Threads the lane runs on at this moment (the blocking lane grows and shrinks).
    size_t lane_threads(Lane lane) const;
    // Tasks queued on the lane that no thread has taken yet.
    size_t lane_queued(Lane lane) const;

    // Posts to `lane` (as post does), for coroutines that hop there; it keeps the runtime's
    // state alive but posts nothing once shutdown has begun.
    Scheduler scheduler(Lane lane) const;

private:
    explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

template <typename F>
auto Runtime::submit(Lane lane, F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    post(lane, [promise = std::move(promise), fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise.set_value();
            } else {
                promise.set_value(fn());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
            throw;  // run_guarded logs it
        }
    });
    return future;
}

}  // namespace orvanel::rt

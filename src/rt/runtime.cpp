// Runtime: building the io threads (an io_context each) and the two lanes, posting, stop
// signals, and the shutdown order (stop the io_contexts, then the lanes) that guarantees no task
// starts afterwards.
#include "rt/runtime.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <thread>

#include "core/check.h"
#include "core/request_memory.h"
#include "rt/core.h"

namespace orvanel::rt {

namespace {
thread_local const detail::Core* t_io_core = nullptr;
}

namespace detail {
bool Core::on_own_thread() const {
    return t_io_core == this || (cheap && cheap->on_pool_thread()) || (blocking && blocking->on_pool_thread());
}
}  // namespace detail

namespace {

void io_thread_main(const detail::Core* core, boost::asio::io_context& io) {
    t_io_core = core;
    RequestMemory::never_wait_on_this_thread();
    // A handler that throws leaves run(): run_guarded logs it and we go on serving the rest.
    bool returned = false;
    Task serve = [&io, &returned] {
        io.run();
        returned = true;
    };
    while (!returned) run_guarded(serve);
}

// The signals that ask for the graceful stop: Ctrl-C, and what a service manager sends.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void fire_stop(detail::Core& core) {
    {
        std::lock_guard lock(core.signal_mu);
        if (core.stop_seen) return;
        core.stop_seen = true;
        // Give the signals back their default disposition: a second one ends the process.
        if (core.signals) {
            boost::system::error_code ignored;
            for (int sig : kStopSignals) core.signals->remove(sig, ignored);
        }
    }
    core.stop_promise.set_value();
}

// Installs the stop-signal handler once; a handler that cannot be installed (or a runtime that
// is shutting down) is an error for the caller to report, never a stop.
Status install_stop_signals(detail::Core& core) {
    std::lock_guard lock(core.signal_mu);
    if (core.stop_installed) return {};
    if (core.stopping.load())
        return fail(EngineError::io(IoError{0, "cannot watch stop signals: the runtime is shutting down"}));
    boost::system::error_code ec;
    auto signals = std::make_unique<boost::asio::signal_set>(core.io);
    for (int sig : kStopSignals) {
        signals->add(sig, ec);
        if (ec) return fail(EngineError::io(IoError{0, "cannot watch stop signals: " + ec.message()}));
    }
    core.signals = std::move(signals);
    core.stop_installed = true;
    detail::Core* raw = &core;  // the handler never runs after the io threads are joined
    core.signals->async_wait([raw](const boost::system::error_code& err, int) {
        if (err == boost::asio::error::operation_aborted) return;
        fire_stop(*raw);
    });
    return {};
}

}  // namespace

Result<Runtime> Runtime::build(RuntimeOptions options) {
    auto core = std::make_shared<detail::Core>();
    size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
    size_t cheap = options.cheap_threads ? options.cheap_threads : processors;
    Runtime rt(core);  // shuts down whatever was started if a step below fails

    auto cheap_pool = WorkerPool::start({"orvanel-cheap", cheap, cheap, options.blocking_keep_alive});
    if (!cheap_pool) return fail(std::move(cheap_pool).error());
    core->cheap = std::move(*cheap_pool);
    size_t blocking_max = std::max<size_t>(1, options.blocking_max_threads);
    auto blocking_pool = WorkerPool::start({"orvanel-block", std::min(options.blocking_min_threads, blocking_max),
                                            blocking_max, options.blocking_keep_alive});
    if (!blocking_pool) return fail(std::move(blocking_pool).error());
    core->blocking = std::move(*blocking_pool);

    const size_t io_threads = options.io_threads ? options.io_threads : std::clamp<size_t>(processors / 4, 2, 4);
    while (core->ios.size() < io_threads) core->ios.push_back(std::make_unique<boost::asio::io_context>(1));
    for (auto& io : core->ios) {
        core->work.push_back(boost::asio::make_work_guard(*io));
        // A timer service opens the io_context's reactor (its epoll and wake-up descriptors)
        // now rather than with its first socket, so they are there from the start and the
        // process's descriptor count does not move with the first few connections.
        boost::asio::steady_timer opens_reactor(*io);
    }
    for (auto& io : core->ios) {
        auto t = OsThread::start("orvanel-io", [raw = core.get(), ctx = io.get()] { io_thread_main(raw, *ctx); });
        if (!t) return fail(std::move(t).error());
        core->io_threads.push_back(std::move(*t));
    }
    return Result<Runtime>(std::move(rt));
}

Runtime::~Runtime() {
    shutdown();
}

boost::asio::io_context& Runtime::io() {
    return core_->io;
}

std::vector<boost::asio::io_context*> Runtime::io_contexts() {
    std::vector<boost::asio::io_context*> out;
    for (auto& io : core_->ios) out.push_back(io.get());
    return out;
}

bool Runtime::post(Lane lane, Task task) {
    return core_ && core_->post(lane, std::move(task));
}

Status Runtime::watch_stop_signals() {
    return install_stop_signals(*core_);
}

std::shared_future<void> Runtime::stop_signal() {
    (void)install_stop_signals(*core_);
    return core_->stop_future;
}

void Runtime::shutdown() {
    if (!core_) return;
    detail::Core& core = *core_;
    ORVANEL_CHECK(!core.on_own_thread(), "runtime shut down from one of its own threads");
    std::lock_guard lock(core.shutdown_mu);
    // Close the lanes first: from here no task starts, queued ones are dropped. Only then
    // report the shutdown, so anyone who sees is_shutting_down() also sees closed lanes.
    if (core.cheap) core.cheap->close();
    if (core.blocking) core.blocking->close();
    core.stopping.store(true, std::memory_order_release);
    core.work.clear();
    for (auto& io : core.ios) io->stop();
    for (auto& t : core.io_threads)
        if (t.joinable()) t.join();
    if (core.cheap) core.cheap->shutdown();
    if (core.blocking) core.blocking->shutdown();
    std::lock_guard signal_lock(core.signal_mu);
    core.signals.reset();  // the stop signals go back to their default disposition
}

bool Runtime::is_shutting_down() const {
    return !core_ || core_->stopping.load(std::memory_order_acquire);
}

size_t Runtime::lane_threads(Lane lane) const {
    return core_->pool(lane).thread_count();
}

size_t Runtime::lane_queued(Lane lane) const {
    return core_->pool(lane).queued();
}

Scheduler Runtime::scheduler(Lane lane) const {
    return [core = core_, lane](Task task) { return core->post(lane, std::move(task)); };
}

}  // namespace orvanel::rt

// Timer tasks: a steady_timer on the runtime's io_context whose expiry posts the tick to a
// lane; the tick re-arms the timer when it returns, so ticks of one task never overlap.
#include "rt/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "core/check.h"
#include "rt/core.h"

namespace orvanel::rt {

Clock::time_point next_tick_due(TickSchedule schedule, Duration period, Clock::time_point due,
                                Clock::time_point noticed, Clock::time_point ended) {
    if (schedule == TickSchedule::AfterEnd) return ended + period;
    Clock::time_point base = noticed - due > kLateTickTolerance ? noticed : due;
    return base + period;
}

namespace detail {

class TimerIo;

// Shared by the handle and the timer: the stop flag and a way to reach the timer to cancel it.
struct TimerControl {
    std::atomic<bool> stopped{false};
    std::atomic<bool> done{false};
    std::mutex mu;
    std::weak_ptr<TimerIo> io;
};

// Held only by the pending wait and by a running tick: the asio timer dies with them, which is
// at the latest when the io_context is destroyed.
class TimerIo : public std::enable_shared_from_this<TimerIo> {
public:
    TimerIo(Core* core, std::shared_ptr<TimerControl> control, Lane lane, Task tick, TickSchedule schedule,
            Duration period)
        : core_(core),
          control_(std::move(control)),
          lane_(lane),
          tick_(std::move(tick)),
          schedule_(schedule),
          period_(period),
          timer_(core->io) {}

    void arm(Clock::time_point at) {
        std::lock_guard lock(mu_);
        if (control_->stopped.load()) return finish();
        due_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_expiry(ec); });
    }

    void cancel() {
        std::lock_guard lock(mu_);
        timer_.cancel();
    }

    Clock::time_point due() {
        std::lock_guard lock(mu_);
        return due_;
    }

private:
    // Core outlives every call here: io handlers stop running before the io threads are
    // joined, and lane tasks are finished or dropped before a runtime lets go of its Core.
    void on_expiry(const boost::system::error_code& ec) {
        if (ec || control_->stopped.load() || core_->stopping.load()) return finish();
        Clock::time_point noticed = Clock::now();
        bool posted = core_->post(lane_, [self = shared_from_this(), noticed] { self->run_tick(noticed); });
        if (!posted) finish();
    }

    void run_tick(Clock::time_point noticed) {
        if (control_->stopped.load()) return finish();
        run_guarded(tick_);
        arm(next_tick_due(schedule_, period_, due_, noticed, Clock::now()));
    }

    void finish() { control_->done.store(true); }

    Core* core_;
    std::shared_ptr<TimerControl> control_;
    const Lane lane_;
    Task tick_;
    const TickSchedule schedule_;
    const Duration period_;
    std::mutex mu_;
    boost::asio::steady_timer timer_;
    Clock::time_point due_{};
};

}  // namespace detail

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        stop();
        core_ = std::move(other.core_);
        control_ = std::move(other.control_);
    }
    return *this;
}

void TaskHandle::stop() {
    if (control_) {
        control_->stopped.store(true);
        std::shared_ptr<detail::TimerIo> io;
        {
            std::lock_guard lock(control_->mu);
            io = control_->io.lock();
        }
        if (io) io->cancel();
        // `io` may be the last reference: it dies here, while core_ keeps the io_context.
    }
    control_.reset();
    core_.reset();
}

std::optional<Clock::time_point> TaskHandle::next_due() const {
    if (!control_) return std::nullopt;
    std::shared_ptr<detail::TimerIo> io;
    {
        std::lock_guard lock(control_->mu);
        io = control_->io.lock();
    }
    if (!io) return std::nullopt;
    return io->due();
}

bool TaskHandle::active() const {
    return control_ && !control_->stopped.load() && !control_->done.load() && !core_->stopping.load();
}

TaskHandle Runtime::spawn_interval(Duration first_delay, Duration period, TickSchedule schedule, Lane lane, Task tick) {
    ORVANEL_CHECK(period > Duration::zero(), "interval timer needs a period above zero");
    if (is_shutting_down()) return {};
    auto control = std::make_shared<detail::TimerControl>();
    auto io = std::make_shared<detail::TimerIo>(core_.get(), control, lane, std::move(tick), schedule, period);
    control->io = io;
    io->arm(Clock::now() + first_delay);
    return TaskHandle(core_, std::move(control));
}

}  // namespace orvanel::rt

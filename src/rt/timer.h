// Handles of timer tasks and the rule that places the next tick of an interval timer.
// The timers themselves are started by Runtime::spawn_interval.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "rt/task.h"

namespace orvanel::rt {

enum class TickSchedule : uint8_t {
    // Ticks are due one period apart from the first. A tick noticed late (its body ran long,
    // or the process stalled) fires at once, and the next is due one full period after that
    // moment: no burst of ticks to catch up.
    Rate,
    // Each tick is due one period after the previous tick's body returned.
    AfterEnd,
};

// A tick noticed within this much of its due time counts as on time (keeps Rate from drifting
// by the wake-up latency of every tick).
inline constexpr Duration kLateTickTolerance = std::chrono::milliseconds(5);

// When the tick after this one is due: this tick was due at `due`, noticed at `noticed` and
// its body returned at `ended`.
Clock::time_point next_tick_due(TickSchedule schedule, Duration period, Clock::time_point due,
                                Clock::time_point noticed, Clock::time_point ended);

namespace detail {
struct Core;
struct TimerControl;
}  // namespace detail

// Owner of a timer task. Dropping it stops the task: no tick starts after the drop, a tick
// that is running finishes, and nothing waits for it, so the handle may be dropped from inside
// the task's own tick. The tick's captures are released once no tick runs any more. A handle
// also keeps the runtime's timer machinery valid, so it may outlive the Runtime object.
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() { stop(); }

    // Stops the task (as dropping does) and empties the handle.
    void stop();
    // Whether the task is still going: started, not stopped, not done and its runtime not shut
    // down. An empty handle is not active.
    bool active() const;
    // When the tick that is waiting (or running) was due; nullopt once the timer is gone or
    // the handle is empty.
    std::optional<Clock::time_point> next_due() const;

private:
    friend class Runtime;
    TaskHandle(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::TimerControl> control)
        : core_(std::move(core)), control_(std::move(control)) {}

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::TimerControl> control_;
};

}  // namespace orvanel::rt

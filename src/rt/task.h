// The unit of work that runtimes, pools and threads run, and the guard that keeps an
// exception escaping one task from ending anything but that task.
#pragma once

#include <chrono>
#include <functional>

namespace orvanel::rt {

using Task = std::move_only_function<void()>;
// Runs a task somewhere (a lane of the runtime); false when it refused (the task is dropped).
// An empty Scheduler means "in place, on the thread at hand".
using Scheduler = std::function<bool(Task)>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Log target of this module's own events.
inline constexpr const char* kLogTarget = "orvanel::rt";

// Runs `task`. An exception escaping it is logged at ERROR ("task ended by an exception",
// fields `error` and `thread`) and swallowed: it ends only this task.
void run_guarded(Task& task) noexcept;

}  // namespace orvanel::rt

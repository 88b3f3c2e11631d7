// Exception guard for tasks: log what escaped and carry on.
#include "rt/task.h"

#include <exception>
#include <string>

#include "core/log.h"
#include "rt/async.h"
#include "rt/thread.h"

namespace orvanel::rt {

namespace {

// Logs the exception being handled at ERROR ("task ended by an exception").
void log_escaped() noexcept {
    std::string what;
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    try {
        log::error(kLogTarget, "task ended by an exception", {{"error", what}, {"thread", current_thread_name()}});
    } catch (...) {
        // Logging itself failed (out of memory): nothing more we can do for this task.
    }
}

}  // namespace

void run_guarded(Task& task) noexcept {
    if (!task) return;
    try {
        task();
    } catch (...) {
        log_escaped();
    }
}

void Detached::promise_type::unhandled_exception() noexcept {
    log_escaped();
}

}  // namespace orvanel::rt

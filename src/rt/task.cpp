// Exception guard for tasks: log what escaped and carry on.
#include "rt/task.h"

#include <exception>
#include <string>

#include "core/log.h"
#include "rt/thread.h"

namespace orvanel::rt {

void run_guarded(Task& task) noexcept {
    if (!task) return;
    std::string what;
    try {
        task();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    try {
        log::error(kLogTarget, "task ended by an exception",
                   {{"error", what}, {"thread", current_thread_name()}});
    } catch (...) {
        // Logging itself failed (out of memory): nothing more we can do for this task.
    }
}

}  // namespace orvanel::rt

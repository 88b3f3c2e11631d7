// Operating-system threads with a name and a chosen stack size: the engine's per-database
// background jobs (detached) and the runtime's own workers (joined).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rt/task.h"

namespace orvanel::rt {

// Stack size of every thread we start: 2 MiB.
inline constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
// Linux keeps 15 bytes of a thread name (16 with the terminating zero).
inline constexpr size_t kOsThreadNameBytes = 15;

using ThreadBody = Task;

// The name the operating system is given: at most 15 bytes, cut back to a character
// boundary when the cut would split a UTF-8 character.
std::string os_thread_name(std::string_view full_name);

// The full name of the calling thread as given at its start, for log fields; empty on
// threads that this module did not start.
const std::string& current_thread_name();

// Starts a detached thread named `name` (truncated as above; the full name stays available
// through current_thread_name) running `body`. Nothing ever joins it: it ends when its body
// returns or the process ends. An exception escaping `body` is logged and ends only this
// thread. Fails with an Io error carrying the operating system's code when the thread
// cannot be created; `body` is then dropped without running.
Status spawn_named_thread(std::string name, ThreadBody body, size_t stack_bytes = kThreadStackBytes);

// A joinable named thread, for threads whose owner waits for them (the runtime's workers).
class OsThread {
public:
    OsThread() = default;
    OsThread(OsThread&& other) noexcept;
    OsThread& operator=(OsThread&& other) noexcept;
    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;
    ~OsThread();  // a thread still joinable here is a bug: aborts

    static Result<OsThread> start(std::string name, ThreadBody body, size_t stack_bytes = kThreadStackBytes);
    bool joinable() const { return started_; }
    void join();
    bool is_current() const;  // true on the thread itself

private:
    pthread_t handle_{};
    bool started_ = false;
};

// Test seam: make thread starts fail with a chosen errno, selected by a name substring.
namespace thread_faults {
void add(std::string name_contains, int error, int times = 1);  // times -1: every later start
void clear();
int injected();
}  // namespace thread_faults

}  // namespace orvanel::rt

// Coroutines that wait without holding a thread. An operation that waits for a request item,
// for room in a reply channel or for its turn on another lane suspends; whoever makes it ready
// (a producer's send, a reader's take, a lane's worker) resumes it, directly or through a
// Scheduler. Nothing blocks: a thousand waiting calls are a thousand suspended frames.
//
//   Async<T>   a lazily started coroutine yielding T, awaited by another or run by spawn()
//   spawn      starts an Async detached and hands its value to a callback where it completes
//   hop        continues the coroutine on a lane (one post), or in place without a scheduler
//   park       the wait every awaitable here shares: register a wake-up, suspend unless it fired
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "rt/task.h"

namespace orvanel::rt {

template <typename T>
class [[nodiscard]] Async {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation = std::noop_coroutine();

        Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct ToContinuation {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    return h.promise().continuation;
                }
                void await_resume() noexcept {}
            };
            return ToContinuation{};
        }
        template <typename U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() { error = std::current_exception(); }
    };

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Async& operator=(Async&&) = delete;
    Async(const Async&) = delete;
    ~Async() {
        if (handle_) handle_.destroy();
    }

    // Awaiting starts the coroutine and resumes the awaiter once it has its value.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().continuation = awaiter;
        return handle_;
    }
    T await_resume() {
        if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
        return std::move(*handle_.promise().value);
    }

private:
    explicit Async(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// A coroutine that runs at once and frees itself when it ends. An exception escaping it is
// logged as run_guarded logs one, and ends only it.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept;
    };
};

// Runs `task` detached on the calling thread until it first waits; `done(T)` runs where it
// completes. `keep` is held until then (what the task refers to, such as its call's context).
template <typename T, typename Done, typename... Keep>
void spawn(Async<T> task, Done done, Keep... keep) {
    [](Async<T> t, Done d, Keep...) -> Detached { d(co_await std::move(t)); }(std::move(task), std::move(done),
                                                                              std::move(keep)...);
}

// Runs `task` to its end, blocking the calling thread while it waits: for tests and tools,
// never on a lane or an io thread.
template <typename T>
T wait(Async<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    spawn(std::move(task), [&promise](T value) { promise.set_value(std::move(value)); });
    return future.get();
}

// The wait of every awaitable here, called from its await_suspend: `arm(wake)` registers
// `wake` with whatever will make the coroutine ready; `wake` may run at once on this thread
// (the thing was ready already), later on another, or never once it is dropped. A wake-up that
// fires while arming only tells the suspension to be skipped (the result is false: go on at
// once), which keeps the stack flat when items come as fast as they are taken; one that fires
// later resumes the coroutine through `*resume_on` (in place when that is empty or refuses).
// `arming` lives in the awaiter, so in the suspended frame.
template <typename Arm>
bool park(std::coroutine_handle<> h, std::atomic<bool>& arming, const Scheduler* resume_on, Arm& arm) {
    arming.store(true, std::memory_order_release);
    arm(Task([&arming, h, resume_on] {
        if (arming.exchange(false, std::memory_order_acq_rel)) return;
        if (!resume_on || !*resume_on || !(*resume_on)([h] { h.resume(); })) h.resume();
    }));
    return arming.exchange(false, std::memory_order_acq_rel);
}

// An awaiter that parks on `arm` (see park).
template <typename Arm>
class [[nodiscard]] Parked {
public:
    Parked(Arm arm, const Scheduler* resume_on) : arm_(std::move(arm)), resume_on_(resume_on) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return park(h, arming_, resume_on_, arm_); }
    void await_resume() const noexcept {}

private:
    Arm arm_;
    const Scheduler* resume_on_;
    std::atomic<bool> arming_{false};
};

// Continues on `lane`: true once there, false (still here) when it refused because the runtime
// is stopping. Without a scheduler it continues in place and yields true.
class Hop {
public:
    explicit Hop(const Scheduler& lane) : lane_(lane) {}
    bool await_ready() const noexcept { return !lane_; }
    // Once posted the coroutine may already run elsewhere: nothing here is touched after.
    bool await_suspend(std::coroutine_handle<> h) {
        if (lane_([h] { h.resume(); })) return true;
        hopped_ = false;
        return false;
    }
    bool await_resume() const noexcept { return hopped_; }

private:
    const Scheduler& lane_;
    bool hopped_ = true;
};

inline Hop hop(const Scheduler& lane) {
    return Hop(lane);
}

}  // namespace orvanel::rt

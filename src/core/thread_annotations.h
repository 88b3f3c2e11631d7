// Lock annotations for clang's thread-safety analysis (`make check-locks`), and the mutex and lock
// types that carry them: libstdc++'s std::mutex and std::shared_mutex carry none. Under g++ every
// annotation is empty and the types are their std counterparts inlined.
#pragma once

// abseil's compatibility header defines GUARDED_BY, PT_GUARDED_BY, ACQUIRED_BEFORE/AFTER and
// NO_THREAD_SAFETY_ANALYSIS unprefixed, with the same meaning. Taken first, so that its
// definitions stand and a later include of it redefines nothing.
#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ORVANEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANEL_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) ORVANEL_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ORVANEL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ORVANEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ORVANEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ORVANEL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
#define CAPABILITY(x) ORVANEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVANEL_THREAD_ANNOTATION(scoped_lockable)
#define REQUIRES(...) ORVANEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVANEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVANEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVANEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVANEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVANEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORVANEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVANEL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ORVANEL_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ORVANEL_THREAD_ANNOTATION(lock_returned(x))
#define EXCLUDES(...) ORVANEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace orvanel {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }

private:
    friend class CondVar;
    friend class GroupCommit;
    std::mutex mu_;
};

// A condition variable over a Mutex. The waiter re-checks its condition in a loop of its own, so
// that the guarded state it reads is read with the mutex held as the analysis sees it.
class CondVar {
public:
    // Releases `mu`, sleeps until notified (or spuriously), and holds `mu` again on return.
    void wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    // As wait, until `until` at the latest: false when woken by the time rather than a notify.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> until) REQUIRES(mu) {
        std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
        const bool notified = cv_.wait_until(held, until) == std::cv_status::no_timeout;
        held.release();
        return notified;
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds `mu` exclusively for its scope. `M` is Mutex or SharedMutex.
template <typename M>
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~Lock() RELEASE() { mu_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    M& mu_;
};
Lock(Mutex&)->Lock<Mutex>;
Lock(SharedMutex&)->Lock<SharedMutex>;

// Holds `mu` shared for its scope. `M` is SharedMutex or another reader-writer capability.
template <typename M>
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~SharedLock() RELEASE() { mu_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    M& mu_;
};
SharedLock(SharedMutex&)->SharedLock<SharedMutex>;

// Holds `mu` shared for its scope when `take`, else not at all. The analysis counts `mu` held in
// the scope either way, so what it guards may be read only behind the same condition: for a
// reader that skips a lock whose data it knows it will not read.
class SCOPED_CAPABILITY SharedLockIf {
public:
    SharedLockIf(SharedMutex& mu, bool take) ACQUIRE_SHARED(mu) : mu_(take ? &mu : nullptr) {
        if (mu_) mu_->lock_shared();
    }
    ~SharedLockIf() RELEASE() {
        if (mu_) mu_->unlock_shared();
    }
    bool owns_lock() const { return mu_ != nullptr; }
    SharedLockIf(const SharedLockIf&) = delete;
    SharedLockIf& operator=(const SharedLockIf&) = delete;

private:
    SharedMutex* mu_;
};

// As Lock and SharedLock, for a scope that may release `mu` before it ends (at most once): for a
// lock handed over to the next in a stated order rather than nested.
template <typename M>
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(M& mu) ACQUIRE(mu) : mu_(&mu) { mu_->lock(); }
    ~UniqueLock() RELEASE() {
        if (mu_) mu_->unlock();
    }
    void unlock() RELEASE() {
        mu_->unlock();
        mu_ = nullptr;
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

private:
    M* mu_;
};

template <typename M>
class SCOPED_CAPABILITY UniqueSharedLock {
public:
    explicit UniqueSharedLock(M& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu_->lock_shared(); }
    ~UniqueSharedLock() RELEASE() {
        if (mu_) mu_->unlock_shared();
    }
    void unlock() RELEASE() {
        mu_->unlock_shared();
        mu_ = nullptr;
    }
    UniqueSharedLock(const UniqueSharedLock&) = delete;
    UniqueSharedLock& operator=(const UniqueSharedLock&) = delete;

private:
    M* mu_;
};

}  // namespace orvanel

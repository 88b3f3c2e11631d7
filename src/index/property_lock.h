// PropertyLock: the property index's reader-writer lock. Finds take it shared at a high rate;
// a plain reader-preferring lock would let a steady stream of them starve the record writers,
// so waiting writers go first (new readers queue behind them). Never take it twice on one
// thread: a second shared hold behind a waiting writer would wait forever.
#pragma once

#include <pthread.h>

#include "core/check.h"
#include "core/thread_annotations.h"

namespace orvanel::index {

class CAPABILITY("mutex") PropertyLock {
public:
    PropertyLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        ORVANEL_CHECK(pthread_rwlock_init(&lock_, &attr) == 0, "property lock init failed");
        pthread_rwlockattr_destroy(&attr);
    }
    ~PropertyLock() { pthread_rwlock_destroy(&lock_); }
    PropertyLock(const PropertyLock&) = delete;
    PropertyLock& operator=(const PropertyLock&) = delete;

    void lock() ACQUIRE() { ORVANEL_CHECK(pthread_rwlock_wrlock(&lock_) == 0, "property lock: wrlock failed"); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() ACQUIRE_SHARED() {
        ORVANEL_CHECK(pthread_rwlock_rdlock(&lock_) == 0, "property lock: rdlock failed");
    }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace orvanel::index

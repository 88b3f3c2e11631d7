// PropertyLock: the property index's reader-writer lock. Finds take it shared at a high rate;
// a plain reader-preferring lock would let a steady stream of them starve the record writers,
// so waiting writers go first (new readers queue behind them). Never take it twice on one
// thread: a second shared hold behind a waiting writer would wait forever.
#pragma once

#include <pthread.h>

#include "core/check.h"

namespace orvanel::index {

class PropertyLock {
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

    void lock() { ORVANEL_CHECK(pthread_rwlock_wrlock(&lock_) == 0, "property lock: wrlock failed"); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { ORVANEL_CHECK(pthread_rwlock_rdlock(&lock_) == 0, "property lock: rdlock failed"); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace orvanel::index

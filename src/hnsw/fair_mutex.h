// A reader-writer lock that does not starve writers: inserts must get through while searches
// keep arriving (the platform's default rwlock lets a stream of readers hold writers off).
#pragma once

#include "absl/synchronization/mutex.h"

namespace orvanel::hnsw {

class FairSharedMutex {
public:
    void lock() { mu_.Lock(); }
    void unlock() { mu_.Unlock(); }
    void lock_shared() { mu_.ReaderLock(); }
    void unlock_shared() { mu_.ReaderUnlock(); }

private:
    absl::Mutex mu_;
};

}  // namespace orvanel::hnsw

// A reader-writer lock that does not starve writers: inserts must get through while searches
// keep arriving (the platform's default rwlock lets a stream of readers hold writers off).
#pragma once

#include "absl/synchronization/mutex.h"
#include "core/thread_annotations.h"

namespace orvanel::hnsw {

// absl::Mutex carries annotations of its own; this type stands for it as the one capability, so
// its bodies are left out of the analysis.
class CAPABILITY("mutex") FairSharedMutex {
public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
    void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mu_.ReaderLock(); }
    void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mu_.ReaderUnlock(); }

private:
    absl::Mutex mu_;
};

}  // namespace orvanel::hnsw

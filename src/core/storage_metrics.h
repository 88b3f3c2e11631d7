// The counters that the page and WAL layers raise. The metric set lives in a module above
// them, so start-up installs its counters here; until it does, a raise counts nowhere.
#pragma once

#include <cstdint>

namespace orvanel::storage_metrics {

enum class Counter : uint8_t {
    WalTxCommits,     // a WAL transaction made durable
    WalBytesWritten,  // the bytes of such a transaction's record
    PagesRead,        // a page read from its bucket file into the page cache
    PagesWritten,     // a page a bucket file grew by, a dirty page written back, or a page of a
                      // file put in a bucket's place
    CacheHits,        // a page look-up that the page cache answered
    CacheMisses,      // one that had to read the page from its file
    CacheEvictions,   // a page evicted to make room
};

using Raise = void (*)(Counter counter, uint64_t by);

// Called at start-up, before any database opens; nullptr uninstalls.
void install(Raise raise);

void raise(Counter counter, uint64_t by = 1);

}  // namespace orvanel::storage_metrics

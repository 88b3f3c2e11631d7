// CountStore: one database's live-record count per record kind, kept in memory for
// CountRecords and saved as "count_store.snapshot", trusted at open only at the exact WAL
// position it was taken at.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "core/sharded_map.h"
#include "core/thread_annotations.h"
#include "index/count_snapshot.h"
#include "index/fast_path.h"

namespace orvanel::index {

// What a kind's counter counts (engine::counted_as_live): the records of that kind that
// are not deleted and whose validity has no end (invalid_at open), which are the records a scan
// at the latest time sees. Every write applies this one rule (a create of an ended record adds
// nothing; a time tombstone, past or future, takes the record out; a tombstone back to open puts
// it back; a delete takes out only a record still counted) and so does every recount, so the
// plain count depends neither on the clock nor on whether the last stop was a kill. The
// in-memory engine's counters follow the same rule.

class CountStore {
public:
    CountStore() = default;
    CountStore(const CountStore&) = delete;
    CountStore& operator=(const CountStore&) = delete;

    // The kind's counter, 0 when it has none. One relaxed load: no lock, no allocation.
    uint64_t get(uint8_t kind) const { return slots_[kind].value.load(std::memory_order_relaxed); }
    // Adds one, creating the counter at 0 first when the kind has none.
    void increment(uint8_t kind) { counter(kind).value.fetch_add(1, std::memory_order_relaxed); }
    // Lowers an existing counter by one, never below 0; a kind without a counter gets none.
    void decrement(uint8_t kind);
    // Slot k = get(k) for kinds 1 to 5; slot 0 is 0.
    KindCounts counts() const;
    // Zeroes every counter held (entries stay), then sets kinds 1 to 5 from slots 1 to 5,
    // creating their counters; slot 0 is ignored. Not atomic as a whole.
    void install(const KindCounts& counts);
    // Zeroes every counter held, before a recount.
    void clear();

    // Replaces "count_store.snapshot" in `indexes_dir` (through "count_store.snapshot.tmp").
    static Status write_snapshot(const CountSnapshot& snapshot, const fs::Path& indexes_dir);
    // Saves the counters with the WAL position taken under `source`; the counters are copied
    // inside the capture, so they match that position. Returns what was written.
    Result<CountSnapshot> save(const fs::Path& indexes_dir, const WalPositionSource& source) const EXCLUDES(save_mu_);
    // Reads and decodes the snapshot without looking at the WAL: the force switch first, then
    // "snapshot file does not exist", "read failed: ...", or the decoder's reason.
    static std::expected<CountSnapshot, std::string> load(const fs::Path& indexes_dir,
                                                          const env::Environment& env = env::process());
    // The trusted open: load, then the snapshot's WAL position must equal `wal_high_water`
    // exactly ("wal high-water read failed: ..." when it could not be read, "wal high-water
    // moved: snapshot={p} observed={h}" otherwise). Trusted installs the counters. Stale for
    // the forced and moved reasons, Unavailable for the others.
    FastPathOutcome<CountSnapshot> open(const fs::Path& indexes_dir, const Result<uint64_t>& wal_high_water,
                                        const env::Environment& env = env::process());

private:
    // load without the force switch.
    static std::expected<CountSnapshot, std::string> read_snapshot(const fs::Path& indexes_dir);

    // One slot per kind byte, each on its own cache line. A slot without an entry is never
    // written, so it reads 0 just as a missing entry must.
    struct alignas(64) Counter {
        std::atomic<uint64_t> value{0};
        std::atomic<bool> present{false};
    };
    Counter& counter(uint8_t kind) {
        Counter& c = slots_[kind];
        if (!c.present.load(std::memory_order_acquire)) create(kind);
        return c;
    }
    void create(uint8_t kind);

    std::array<Counter, 256> slots_{};
    // The entries: which kinds have a counter, decided under the map's shard lock.
    ShardedMap<uint8_t, Counter*> entries_;
    mutable Mutex save_mu_;  // one snapshot writer at a time
};

}  // namespace orvanel::index

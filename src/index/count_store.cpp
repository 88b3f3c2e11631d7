// Count store: counters, snapshot save and load, and the trusted open.
#include "index/count_store.h"

#include "core/data_folder_names.h"
#include "core/engine_env.h"
#include "index/index_file.h"

namespace orvanel::index {

// Keeps a counter per kind in atomics and carries the counts across a restart. save copies them
// inside the WAL source's callback and replaces the snapshot file; open installs them again only
// when that file decodes and its position matches the log, and otherwise leaves the counters alone
// and returns the reason. A counter enters the map before its present flag is released, so clear,
// which walks the map, reaches every counter already seen as present.
void CountStore::create(uint8_t kind) {
    Counter* c = &slots_[kind];
    entries_.get_or_insert(kind, [c] { return c; });
    c->present.store(true, std::memory_order_release);
}

void CountStore::decrement(uint8_t kind) {
    Counter& c = slots_[kind];
    if (!c.present.load(std::memory_order_acquire)) return;
    uint64_t v = c.value.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the test against 0 is made afresh: two threads lowering a 1
    // leave 0 instead of wrapping.
    while (v > 0 && !c.value.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

KindCounts CountStore::counts() const {
    KindCounts out{};
    for (uint8_t k = 1; k < 6; ++k) out[k] = get(k);
    return out;
}

void CountStore::install(const KindCounts& counts) {
    clear();
    for (uint8_t k = 1; k < 6; ++k) counter(k).value.store(counts[k], std::memory_order_relaxed);
}

void CountStore::clear() {
    entries_.for_each([](uint8_t, Counter* c) { c->value.store(0, std::memory_order_relaxed); });
}

Status CountStore::write_snapshot(const CountSnapshot& snapshot, const fs::Path& indexes_dir) {
    CountSnapshot s = snapshot;
    s.counters[0] = 0;
    const auto bytes = encode_count_snapshot(s);
    return fs::replace_file(indexes_dir / data_folder::kCountSnapshotFile, bytes);
}

Result<CountSnapshot> CountStore::save(const fs::Path& indexes_dir, const WalPositionSource& source) const {
    // Held over both capture and write, so a save with an older position cannot replace the file
    // of a later one.
    Lock turn(save_mu_);
    CountSnapshot s;
    ORVANEL_TRY(source([&](uint64_t high_water) {
        s.wal_position = high_water;
        s.counters = counts();
    }));
    ORVANEL_TRY(write_snapshot(s, indexes_dir));
    return s;
}

std::expected<CountSnapshot, std::string> CountStore::read_snapshot(const fs::Path& indexes_dir) {
    const fs::Path path = indexes_dir / data_folder::kCountSnapshotFile;
    if (!fs::path_exists(path)) return std::unexpected(std::string("snapshot file does not exist"));
    auto bytes = read_count_snapshot_file(path, kCountSnapshotCap);
    if (!bytes) return std::unexpected("read failed: " + bytes.error().display());
    auto decoded = decode_count_snapshot(*bytes);
    if (!decoded) return std::unexpected(decoded.error().text());
    return *decoded;
}

std::expected<CountSnapshot, std::string> CountStore::load(const fs::Path& indexes_dir, const env::Environment& env) {
    if (force_index_rebuild(env)) return std::unexpected(std::string(kForcedReason));
    return read_snapshot(indexes_dir);
}

FastPathOutcome<CountSnapshot> CountStore::open(const fs::Path& indexes_dir, const Result<uint64_t>& wal_high_water,
                                                const env::Environment& env) {
    using Outcome = FastPathOutcome<CountSnapshot>;
    // Tested before the file is touched, so a forced rebuild reports stale even when the snapshot
    // is missing.
    if (force_index_rebuild(env)) return Outcome::stale(std::string(kForcedReason));
    auto loaded = read_snapshot(indexes_dir);
    if (!loaded) return Outcome::unavailable(std::move(loaded).error());
    if (!wal_high_water) {
        return Outcome::unavailable("wal high-water read failed: " + wal_high_water.error().display());
    }
    // A difference either way is stale: a snapshot at 120 is refused with the log at 125 and also
    // at 110.
    if (loaded->wal_position != *wal_high_water) {
        return Outcome::stale("wal high-water moved: snapshot=" + std::to_string(loaded->wal_position) +
                              " observed=" + std::to_string(*wal_high_water));
    }
    install(loaded->counters);
    return Outcome::trusted(*loaded);
}

}  // namespace orvanel::index

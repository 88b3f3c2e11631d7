// The record index: record id -> where its current frame lies and a copy of its header, behind
// one reader-writer lock. Entries are never removed; a deleted record keeps its entry with the
// deleted flag in the header copy.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/record.h"
#include "core/thread_annotations.h"
#include "store/populated_allocator.h"

namespace orvanel::store {

struct RecordIndexEntry {
    uint64_t frame_len = 0;  // 32 + body length; 32 after a delete
    Rid location;            // first byte of the frame; its bucket is the header's kind
    RecordHeader header;     // copy of the header last written for this id, flags included

    // Live: not deleted. invalid_at plays no part.
    bool live() const { return !header.deleted(); }
    friend bool operator==(const RecordIndexEntry&, const RecordIndexEntry&) = default;
};

// A fixed, unkeyed hash of the 64-bit id: one multiplication and a rotation.
inline uint64_t record_id_hash(uint64_t id) {
    return std::rotl(id * 0xF1357AEA2E62A9C5ull, 26);
}

// record_id_hash as the abseil table wants it. The table takes a slot from bits 7 and up and a
// 7-bit tag from the bottom; rotated 7 further, the slot comes from the hash's low bits and the
// tag from its top bits. Unrotated, ids that share their low bits (frames of one size) would
// leave whole parts of the table unused: the low bits of the product land in the slot bits.
struct RecordIdHash {
    size_t operator()(uint64_t id) const noexcept { return static_cast<size_t>(std::rotl(record_id_hash(id), 7)); }
};

class RecordIndex {
public:
    using Map = absl::flat_hash_map<uint64_t, RecordIndexEntry, RecordIdHash, std::equal_to<uint64_t>,
                                    PopulatedAllocator<std::pair<const uint64_t, RecordIndexEntry>>>;

    // The map under the read lock, for callers that scan entries (count scan, maintenance
    // prune). Hold it briefly: writers wait for it, and never do page I/O or a log commit
    // while holding it.
    class ReadView {
    public:
        // The map is bound only once lock_, the first member, holds the index: the analysis
        // does not follow a lock taken in a member initialiser.
        explicit ReadView(const RecordIndex& index) NO_THREAD_SAFETY_ANALYSIS : lock_(index.mu_), map_(index.map_) {}
        const Map& map() const { return map_; }
        const Map* operator->() const { return &map_; }

    private:
        SharedLock<SharedMutex> lock_;
        const Map& map_;
    };

    ReadView read() const { return ReadView(*this); }

    std::optional<RecordIndexEntry> find(uint64_t id) const {
        SharedLock lock(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    size_t size() const {
        SharedLock lock(mu_);
        return map_.size();
    }

    void set(uint64_t id, const RecordIndexEntry& entry) {
        Lock lock(mu_);
        map_.insert_or_assign(id, entry);
    }
    // Sets every pair in order under one hold of the write lock (a later pair wins).
    void set_all(std::span<const std::pair<uint64_t, RecordIndexEntry>> entries) {
        Lock lock(mu_);
        for (const auto& [id, e] : entries) map_.insert_or_assign(id, e);
    }
    // Replaces the whole map (used while opening, before the store is shared).
    void replace(Map map) {
        Lock lock(mu_);
        map_ = std::move(map);
    }

private:
    mutable SharedMutex mu_;
    Map map_ GUARDED_BY(mu_);
};

}  // namespace orvanel::store

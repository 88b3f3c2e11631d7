// PropertyMap: the in-memory property index, (kind, name, value hash) -> set of record ids, and
// the end of the last property-log record it reflects. Callers hold the property lock: shared
// to look up, exclusive to change.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/property_lock.h"

namespace orvanel::index {

struct PropertyKeyView {
    uint8_t kind = 0;
    std::string_view name;
    uint64_t value_hash = 0;
};

struct PropertyKey {
    uint8_t kind = 0;
    std::string name;
    uint64_t value_hash = 0;

    PropertyKey() = default;
    PropertyKey(uint8_t k, std::string n, uint64_t h) : kind(k), name(std::move(n)), value_hash(h) {}
    explicit PropertyKey(PropertyKeyView v) : kind(v.kind), name(v.name), value_hash(v.value_hash) {}
    PropertyKeyView view() const { return {kind, name, value_hash}; }
    // Kind, then name bytes (unsigned, a prefix first), then hash: the snapshot's order.
    friend auto operator<=>(const PropertyKey& a, const PropertyKey& b) {
        if (auto c = a.kind <=> b.kind; c != 0) return c;
        if (auto c = a.name.compare(b.name); c != 0) return c <=> 0;
        return a.value_hash <=> b.value_hash;
    }
    friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
};

// The key of `name` = the value whose key text is `key_text`.
PropertyKeyView property_key(uint8_t kind, std::string_view name, std::string_view key_text);

struct PropertyKeyHash {
    using is_transparent = void;
    size_t operator()(const PropertyKeyView& k) const { return absl::HashOf(k.kind, k.name, k.value_hash); }
    size_t operator()(const PropertyKey& k) const { return (*this)(k.view()); }
};
struct PropertyKeyEq {
    using is_transparent = void;
    static PropertyKeyView v(const PropertyKeyView& k) { return k; }
    static PropertyKeyView v(const PropertyKey& k) { return k.view(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        const PropertyKeyView x = v(a), y = v(b);
        return x.kind == y.kind && x.value_hash == y.value_hash && x.name == y.name;
    }
};

// Ordered, so that a find can resume after the last id it read rather than copy the set.
using RidSet = absl::btree_set<uint64_t>;

class PropertyMap {
public:
    using Entries = absl::flat_hash_map<PropertyKey, RidSet, PropertyKeyHash, PropertyKeyEq>;

    // Adds `rid` under `key`; true when it was not there.
    bool insert(PropertyKeyView key, uint64_t rid);
    // Removes `rid` from `key`, and the key when its set empties; true when it was there.
    bool remove(PropertyKeyView key, uint64_t rid);
    // Copy of the key's ids, ascending (empty when absent).
    std::vector<uint64_t> lookup(PropertyKeyView key) const;
    // The key's ids from `from` to `to` (both included), ascending, at most `most` of them.
    std::vector<uint64_t> lookup_range(PropertyKeyView key, uint64_t from, uint64_t to, size_t most) const;
    // The key's highest id (none when absent).
    std::optional<uint64_t> highest(PropertyKeyView key) const;
    bool contains(PropertyKeyView key, uint64_t rid) const;
    // Runs keep(key, rid) on every id and removes those it refuses; emptied keys go.
    template <typename Keep>
    size_t retain(Keep&& keep) {
        size_t removed = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            RidSet& set = it->second;
            removed += absl::erase_if(set, [&](uint64_t rid) { return !keep(it->first, rid); });
            if (set.empty()) {
                entries_.erase(it++);
            } else {
                ++it;
            }
        }
        return removed;
    }
    // Replaces the key's set (an empty set removes the key).
    void put(PropertyKey key, RidSet ids);

    // Room for `keys` keys, so that a bulk load grows the table once.
    void reserve(size_t keys) { entries_.reserve(keys); }
    // Number of keys: what manifests and snapshots record as the entry count.
    size_t len() const { return entries_.size(); }
    const Entries& entries() const { return entries_; }
    void clear();

    // The end of the last log record this map reflects: the offset a snapshot of it covers.
    uint64_t log_end() const { return log_end_; }
    void set_log_end(uint64_t end) { log_end_ = end; }

    friend bool operator==(const PropertyMap& a, const PropertyMap& b) { return a.entries_ == b.entries_; }

private:
    Entries entries_;
    uint64_t log_end_ = 0;
};

// The map behind its property lock, as a database holds it (SharedLock / Lock).
struct LockedPropertyMap {
    mutable PropertyLock lock;
    PropertyMap map GUARDED_BY(lock);
};

}  // namespace orvanel::index

// A concurrent hash map split into shards, each an abseil map behind its own reader-writer lock.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace orvanel::coord {

template <typename K, typename V, size_t Shards = 16>
class ShardedMap {
public:
    // A copy of the value under `key`, read under that shard's shared lock.
    std::optional<V> get(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    void insert_or_assign(const K& key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        s.map.insert_or_assign(key, std::move(value));
    }
    bool erase(const K& key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        return s.map.erase(key) > 0;
    }
    size_t size() const {
        size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mu;
        absl::flat_hash_map<K, V> map;
    };
    Shard& shard(const K& key) { return shards_[absl::Hash<K>{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[absl::Hash<K>{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace orvanel::coord

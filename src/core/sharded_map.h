// A concurrent hash map split into shards, each an abseil map behind its own reader-writer lock.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace orvanel {

template <typename K, typename V, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>, size_t Shards = 16>
class ShardedMap {
    struct Shard;

public:
    explicit ShardedMap(size_t expected = 0) {
        for (auto& s : shards_) s.map.reserve(expected / Shards + 1);
    }

    std::optional<V> find(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // Runs fn(V&) on the value under the shard's read lock; false when absent.
    template <typename F>
    bool visit(const K& key, F&& fn) const {
        // One hash serves both the shard choice and the look-up within it.
        const size_t hash = Hash{}(key);
        const Shard& s = shards_[index_of_hash(hash)];
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key, hash);
        if (it == s.map.end()) return false;
        fn(it->second);
        return true;
    }

    // The value under `key`, made by make() and inserted when absent.
    template <typename F>
    V get_or_insert(const K& key, F&& make) {
        if (auto v = find(key)) return std::move(*v);
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        auto [it, inserted] = s.map.try_emplace(key);
        if (inserted) {
            it->second = make();
            s.size.fetch_add(1, std::memory_order_relaxed);
        }
        return it->second;
    }

    // Inserts only when the key is absent. Returns the value now in the map and whether it
    // is the one given; on_kept(V&) runs on it under the shard's write lock.
    template <typename F>
    std::pair<V, bool> insert_if_absent(const K& key, V value, F&& on_kept) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        auto [it, inserted] = s.map.try_emplace(key, std::move(value));
        if (inserted) s.size.fetch_add(1, std::memory_order_relaxed);
        on_kept(it->second);
        return {it->second, inserted};
    }

    // The key's slot under its shard's write lock: fn(Entry&) reads, creates, changes or
    // removes the value, and may take further locks that rank after this map's.
    class Entry {
    public:
        V* get() { return it_ == shard_.map.end() ? nullptr : &it_->second; }
        // The value, inserted as V{} when absent.
        V& get_or_insert() {
            if (it_ == shard_.map.end()) {
                it_ = shard_.map.try_emplace(key_).first;
                shard_.size.fetch_add(1, std::memory_order_relaxed);
            }
            return it_->second;
        }
        void erase() {
            if (it_ == shard_.map.end()) return;
            shard_.map.erase(it_);
            it_ = shard_.map.end();
            shard_.size.fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        friend class ShardedMap;
        Entry(Shard& shard, const K& key) : shard_(shard), key_(key), it_(shard.map.find(key)) {}
        Shard& shard_;
        const K& key_;
        typename absl::flat_hash_map<K, V, Hash, Eq>::iterator it_;
    };

    template <typename F>
    decltype(auto) with_entry(const K& key, F&& fn) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        Entry entry(s, key);
        return fn(entry);
    }

    // Removes every entry for which pred(key, value) holds, one shard at a time under its
    // write lock; returns how many went.
    template <typename P>
    size_t erase_all_if(P&& pred) {
        size_t removed = 0;
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mu);
            size_t before = s.map.size();
            absl::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
            size_t gone = before - s.map.size();
            s.size.fetch_sub(gone, std::memory_order_relaxed);
            removed += gone;
        }
        return removed;
    }

    std::optional<V> erase(const K& key) {
        return erase_if(key, [](const V&) { return true; });
    }

    // Removes the entry when pred(V&) holds, deciding under the shard's write lock.
    template <typename P>
    std::optional<V> erase_if(const K& key, P&& pred) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end() || !pred(it->second)) return std::nullopt;
        V out = std::move(it->second);
        s.map.erase(it);
        s.size.fetch_sub(1, std::memory_order_relaxed);
        return out;
    }

    // Calls fn(key, value) for every entry, one shard at a time under its read lock.
    template <typename F>
    void for_each(F&& fn) const {
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            for (const auto& [k, v] : s.map) fn(k, v);
        }
    }

    // Sum of the shard sizes read one after another: approximate under concurrent change.
    size_t size() const {
        size_t n = 0;
        for (const Shard& s : shards_) n += s.size.load(std::memory_order_relaxed);
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mu;
        absl::flat_hash_map<K, V, Hash, Eq> map;
        std::atomic<size_t> size{0};
    };

    Shard& shard(const K& key) { return shards_[index(key)]; }
    const Shard& shard(const K& key) const { return shards_[index(key)]; }
    size_t index(const K& key) const { return index_of_hash(Hash{}(key)); }
    static size_t index_of_hash(size_t hash) {
        // Mix the hash so that the shard choice and the map's own bucket choice differ.
        uint64_t h = static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 58) % Shards;
    }

    std::array<Shard, Shards> shards_;
};

}  // namespace orvanel

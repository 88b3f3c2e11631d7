// The node-state roll-up: per node, the newest events that touched it (ids, intent kinds and
// conflict classes), its dominant kind, its contention and its co-change partners. Memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "core/conflict_class.h"
#include "core/sharded_map.h"

namespace orvanel::coord {

inline constexpr size_t kRecentEventsMax = 32;
inline constexpr size_t kPartnersMax = 8;
// Intent kinds are 1 to 9; the dominant-kind count keeps one slot per value 0 to 9.
inline constexpr size_t kKindSlots = 10;

// Fixed-size ring keeping the newest N values, oldest first.
template <typename T, size_t N>
class Ring {
    static_assert(N > 0 && N <= UINT8_MAX);

public:
    void push(T value) {
        if (count_ == N) {
            items_[head_] = value;
            head_ = static_cast<uint8_t>((head_ + 1) % N);
        } else {
            items_[(head_ + count_) % N] = value;
            ++count_;
        }
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T operator[](size_t i) const { return items_[(head_ + i) % N]; }  // 0 = oldest
    T newest() const { return (*this)[count_ - 1]; }
    std::vector<T> to_vector() const {
        std::vector<T> out;
        for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
        return out;
    }

private:
    std::array<T, N> items_{};
    uint8_t head_ = 0;
    uint8_t count_ = 0;
};

struct CoChangePartner {
    uint64_t rid = 0;
    uint32_t count = 0;
    int64_t last_micros = 0;
    friend bool operator==(const CoChangePartner&, const CoChangePartner&) = default;
};

struct CoChangeRow {
    uint64_t rid = 0;
    uint64_t count = 0;
    int64_t last_micros = 0;
    uint32_t raw_count = 0;
    uint32_t newest_event = 0;  // newest entry of the queried node's recent events, 0 when none
    friend bool operator==(const CoChangeRow&, const CoChangeRow&) = default;
};

// A node's co-change partners, by descending count, as activity() reports them.
class PartnerList {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const CoChangePartner& operator[](size_t i) const { return slots_[i]; }
    const CoChangePartner* begin() const { return slots_.data(); }
    const CoChangePartner* end() const { return slots_.data() + size_; }
    CoChangePartner* begin() { return slots_.data(); }
    CoChangePartner* end() { return slots_.data() + size_; }
    // Keeps the first kPartnersMax of `partners`.
    void assign(std::span<const CoChangePartner> partners);

private:
    std::array<CoChangePartner, kPartnersMax> slots_{};
    uint8_t size_ = 0;
};

// What one node's entry in the roll-up costs at most, whatever the events that touched it: a
// 384-byte heap block and, at the table's lowest load, about 21 bytes of slots.
inline constexpr size_t kNodeEntryBytes = 408;

// A node's entry as activity() reports it.
struct NodeState {
    uint64_t node = 0;
    Ring<uint32_t, kRecentEventsMax> recent_events;
    Ring<uint8_t, kRecentEventsMax> recent_kinds;
    Ring<uint8_t, kRecentEventsMax> recent_classes;
    PartnerList partners;
    float contention = 0.0f;
    uint8_t dominant_kind = 0;
};

// What GetNodeState reports for a node. Nothing in the system stores one yet; the layout is the
// one the reply builder reads.
struct NodeStateSnapshot {
    struct Lease {
        std::array<uint8_t, 16> session_id{};
        uint8_t kind = 0;  // kind index 0 to 9
        uint64_t expires_at_micros = 0;
        uint64_t fencing_token = 0;
    };
    struct Intent {
        std::string actor;
        uint8_t kind = 0;  // kind index 0 to 9
        std::vector<std::string> touched_properties;
    };
    struct Anchor {
        std::array<uint8_t, 16> anchor_id{};
        uint32_t anchor_number = 0;
    };
    struct Summary {
        uint8_t kind = 0;
        float score = 0.0f;
        uint32_t count_a = 0;
        uint32_t count_b = 0;
    };
    std::optional<Lease> lease;
    std::vector<Intent> intents;
    std::optional<Anchor> anchor;
    std::vector<std::array<uint8_t, 16>> ids;
    uint64_t word_a = 0;
    uint64_t word_b = 0;
    uint8_t code = 0;
    std::optional<Summary> summary;
};

// The most frequent kind of a ring of kinds (oldest first): among kinds 1 to 9 the largest count
// wins, ties going to the smallest kind unless the newest entry's kind is among the tied; 2 when
// no kind of 1 to 9 is present.
uint8_t dominant_kind_of(std::span<const uint8_t> kinds_oldest_first);

class NodeStateRollup {
public:
    explicit NodeStateRollup(uint64_t capacity) : capacity_(capacity) {}

    // Nodes an event files per hold of the activity lock. A larger event is filed in steps, so
    // that other events wait for one step, not for the whole of it: each node's entry is always
    // whole, but a reader may see such an event on some of its nodes and not yet on others.
    static constexpr size_t kNodesPerStep = 1024;

    // Files one event under every listed node (a node listed twice is filed twice). Costs the
    // same per node whatever the number of nodes of the event.
    void record(uint32_t event_id, uint8_t intent_kind, ConflictClass conflict_class, std::span<const uint64_t> nodes,
                int64_t time_micros);
    // Up to `top_n` partners of `node` in partner order whose count reaches `min_score` and,
    // with a window, whose last common event lies within it of the node's newest one.
    std::vector<CoChangeRow> co_change_context(uint64_t node, uint64_t top_n,
                                               std::optional<std::chrono::nanoseconds> window, float min_score) const;
    // Entries in the node's recent events (0 to 32); 0 for an unknown node.
    uint64_t recent_event_count(uint64_t node) const;
    // The node's snapshot, when one is stored.
    std::shared_ptr<const NodeStateSnapshot> node_state(uint64_t node) const;

    // A copy of the node's activity entry (for inspection), none for an unknown node.
    std::optional<NodeState> activity(uint64_t node) const;
    uint64_t capacity() const { return capacity_; }
    // Called between the steps of an event larger than one step, with no lock held, with the
    // number of nodes filed so far. Set it before any event is recorded.
    void set_step_hook(std::function<void(size_t filed)> hook) { step_hook_ = std::move(hook); }

    // A node's entry as the roll-up keeps it: the three recent-event rings share one position,
    // and the partners are kept field by field, so that no padding is stored.
    struct NodeEntry {
        std::array<uint64_t, kPartnersMax> partner_rids{};
        std::array<int64_t, kPartnersMax> partner_last_micros{};
        std::array<uint32_t, kPartnersMax> partner_counts{};
        std::array<uint32_t, kRecentEventsMax> events{};
        float contention = 0.0f;
        std::array<uint8_t, kRecentEventsMax> kinds{};
        std::array<uint8_t, kRecentEventsMax> classes{};
        uint8_t head = 0;    // the oldest recent event, once the rings are full
        uint8_t recent = 0;  // recent events held, 0 to kRecentEventsMax
        uint8_t partner_count = 0;
        uint8_t dominant_kind = 0;
    };

private:
    struct SnapshotCell {
        mutable std::shared_mutex mu;
        std::shared_ptr<const NodeStateSnapshot> snapshot;
    };

    mutable std::shared_mutex activity_mu_;
    // Nodes by reference: a node's entry is a few hundred bytes, and a table of them at half
    // load would hold as much again in empty slots.
    absl::node_hash_map<uint64_t, NodeEntry> activity_;
    ShardedMap<uint64_t, std::shared_ptr<SnapshotCell>> states_;
    uint64_t capacity_;
    std::function<void(size_t)> step_hook_;
};

}  // namespace orvanel::coord

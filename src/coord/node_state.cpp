#include "coord/node_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "core/saturating.h"

namespace orvanel::coord {
uint8_t dominant_kind_of(std::span<const uint8_t> kinds) {
    std::array<uint32_t, kKindSlots> counts{};
    for (uint8_t k : kinds)
        if (k < kKindSlots) ++counts[k];  // a byte outside 0 to 9 never reaches here from the engines
    uint32_t max = 0;
    uint8_t winner = 0;
    for (uint8_t k = 1; k < kKindSlots; ++k) {
        if (counts[k] > max) {
            max = counts[k];
            winner = k;
        }
    }
    if (max == 0) return 2;
    const uint8_t newest = kinds.back();
    if (newest >= 1 && newest < kKindSlots && counts[newest] == max) winner = newest;
    return winner;
}

void PartnerList::assign(std::span<const CoChangePartner> partners) {
    size_ = static_cast<uint8_t>(std::min(partners.size(), kPartnersMax));
    std::copy_n(partners.begin(), size_, slots_.begin());
}

namespace {

using NodeEntry = NodeStateRollup::NodeEntry;
// Fields ordered so that the entry holds no padding: with its key it fits a 368-byte block.
static_assert(sizeof(NodeEntry) == 360);

CoChangePartner partner_at(const NodeEntry& e, size_t i) {
    return CoChangePartner{e.partner_rids[i], e.partner_counts[i], e.partner_last_micros[i]};
}

void assign_partners(NodeEntry& e, std::span<const CoChangePartner> partners) {
    e.partner_count = static_cast<uint8_t>(std::min(partners.size(), kPartnersMax));
    for (size_t i = 0; i < e.partner_count; ++i) {
        e.partner_rids[i] = partners[i].rid;
        e.partner_counts[i] = partners[i].count;
        e.partner_last_micros[i] = partners[i].last_micros;
    }
}

// Index of the i-th recent event, 0 = oldest.
size_t recent_at(const NodeEntry& e, size_t i) {
    return (e.head + i) % kRecentEventsMax;
}

// What every node of one event needs to update its partners, built once per event: how often
// each distinct node is listed, and the distinct nodes that could enter a partner list, best
// first. Filing a node adds each listed partner's multiplicity at once, where the node-by-node
// rule adds 1 per listing and appends a newcomer at its first listing; both end in the same
// stable sort by count, so the results agree.
class EventPartners {
public:
    explicit EventPartners(std::span<const uint64_t> nodes) {
        counts_.reserve(std::min(nodes.size(), size_t{1} << 16));
        for (uint64_t n : nodes) ++counts_[n].count;
        // A newcomer enters a list ahead of another only with a larger count or, at equal
        // counts, an earlier first listing. A node skips itself and the partners it holds (at
        // most 1 + 8), so the best 8 of the others are always among the best 17 of the event.
        // Walking first listings in order, a later node passes a kept one only with a larger
        // count.
        ranked_.reserve(kRanked);
        for (uint64_t n : nodes) {
            Listing& l = counts_.find(n)->second;
            if (l.ranked) continue;
            l.ranked = true;
            if (ranked_.size() == kRanked) {
                if (ranked_.back().count >= l.count) continue;
                ranked_.pop_back();
            }
            auto at = std::upper_bound(ranked_.begin(), ranked_.end(), l.count,
                                       [](uint32_t c, const Ranked& r) { return c > r.count; });
            ranked_.insert(at, Ranked{n, l.count});
        }
    }

    // How often the event lists `node` (0: not at all).
    uint32_t count_of(uint64_t node) const {
        auto it = counts_.find(node);
        return it == counts_.end() ? 0 : it->second.count;
    }

    // Adds the event to the partners of one listing of `self`.
    void update(uint64_t self, NodeEntry& entry, int64_t time_micros) const {
        std::array<CoChangePartner, 2 * kPartnersMax> merged;
        size_t n = 0;
        for (size_t i = 0; i < entry.partner_count; ++i) {
            CoChangePartner q = partner_at(entry, i);
            if (const uint32_t c = count_of(q.rid); c != 0) {
                q.count += c;
                q.last_micros = std::max(q.last_micros, time_micros);
            }
            merged[n++] = q;
        }
        const size_t held = n;
        for (const Ranked& r : ranked_) {
            if (n == held + kPartnersMax) break;
            if (r.rid == self) continue;
            const bool known = std::any_of(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(held),
                                           [&](const CoChangePartner& p) { return p.rid == r.rid; });
            if (!known) merged[n++] = CoChangePartner{r.rid, r.count, time_micros};
        }
        // Stable: among equal counts the older partner stays ahead, so a full list admits no
        // newcomer that merely ties.
        std::stable_sort(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(n),
                         [](const CoChangePartner& a, const CoChangePartner& b) { return a.count > b.count; });
        assign_partners(entry, std::span<const CoChangePartner>(merged.data(), n));
    }

private:
    struct Ranked {
        uint64_t rid;
        uint32_t count;
    };
    struct Listing {
        uint32_t count = 0;
        bool ranked = false;
    };
    static constexpr size_t kRanked = 2 * kPartnersMax + 1;
    absl::flat_hash_map<uint64_t, Listing> counts_;
    std::vector<Ranked> ranked_;  // best first: by count, then by first listing
};

void push_event(NodeEntry& e, uint32_t event_id, uint8_t intent_kind, uint8_t cls) {
    size_t at;
    if (e.recent == kRecentEventsMax) {
        at = e.head;
        e.head = static_cast<uint8_t>((e.head + 1) % kRecentEventsMax);
    } else {
        at = recent_at(e, e.recent++);
    }
    e.events[at] = event_id;
    e.kinds[at] = intent_kind;
    e.classes[at] = cls;

    std::array<uint8_t, kRecentEventsMax> kinds;
    size_t contended = 0;
    for (size_t i = 0; i < e.recent; ++i) {
        kinds[i] = e.kinds[recent_at(e, i)];
        if (e.classes[i] >= 2) ++contended;  // the count needs no order
    }
    e.dominant_kind = dominant_kind_of(std::span<const uint8_t>(kinds.data(), e.recent));
    e.contention = static_cast<float>(contended) / static_cast<float>(e.recent);
}

}  // namespace

void NodeStateRollup::record(uint32_t event_id, uint8_t intent_kind, ConflictClass conflict_class,
                             std::span<const uint64_t> nodes, int64_t time_micros) {
    if (nodes.empty()) return;
    const uint8_t cls = static_cast<uint8_t>(conflict_class);
    const EventPartners event(nodes);  // before the lock: it reads the event only
    for (size_t from = 0; from < nodes.size(); from += kNodesPerStep) {
        if (from != 0 && step_hook_) step_hook_(from);
        const size_t to = std::min(nodes.size(), from + kNodesPerStep);
        std::unique_lock lock(activity_mu_);
        for (size_t i = from; i < to; ++i) {
            const uint64_t m = nodes[i];
            NodeEntry& e = activity_[m];
            push_event(e, event_id, intent_kind, cls);
            if (nodes.size() > 1) event.update(m, e, time_micros);
        }
    }
}

std::vector<CoChangeRow> NodeStateRollup::co_change_context(uint64_t node, uint64_t top_n,
                                                            std::optional<std::chrono::nanoseconds> window,
                                                            float min_score) const {
    std::shared_lock lock(activity_mu_);
    std::vector<CoChangeRow> rows;
    auto it = activity_.find(node);
    if (it == activity_.end()) return rows;
    const NodeEntry& e = it->second;

    std::optional<int64_t> cutoff;
    if (window) {
        int64_t newest = 0;
        for (size_t i = 0; i < e.partner_count; ++i) newest = std::max(newest, e.partner_last_micros[i]);
        const int64_t window_us = std::chrono::duration_cast<std::chrono::microseconds>(*window).count();
        cutoff = saturating_sub<int64_t>(newest, window_us);
    }
    const uint32_t newest_event = e.recent == 0 ? 0 : e.events[recent_at(e, e.recent - 1u)];
    if (top_n == 0 || e.partner_count == 0) return rows;

    for (size_t i = 0; i < e.partner_count; ++i) {
        const CoChangePartner p = partner_at(e, i);
        if (rows.size() >= top_n) break;
        if (!(static_cast<float>(p.count) >= min_score)) continue;  // NaN keeps nothing
        if (cutoff && p.last_micros < *cutoff) continue;
        rows.push_back(CoChangeRow{p.rid, p.count, p.last_micros, p.count, newest_event});
    }
    return rows;
}

uint64_t NodeStateRollup::recent_event_count(uint64_t node) const {
    std::shared_lock lock(activity_mu_);
    auto it = activity_.find(node);
    return it == activity_.end() ? 0 : it->second.recent;
}

std::shared_ptr<const NodeStateSnapshot> NodeStateRollup::node_state(uint64_t node) const {
    auto cell = states_.find(node);
    if (!cell || !*cell) return nullptr;
    std::shared_lock lock((*cell)->mu);
    return (*cell)->snapshot;
}

std::optional<NodeState> NodeStateRollup::activity(uint64_t node) const {
    std::shared_lock lock(activity_mu_);
    auto it = activity_.find(node);
    if (it == activity_.end()) return std::nullopt;
    const NodeEntry& e = it->second;
    NodeState st;
    st.node = node;
    for (size_t i = 0; i < e.recent; ++i) {
        const size_t at = recent_at(e, i);
        st.recent_events.push(e.events[at]);
        st.recent_kinds.push(e.kinds[at]);
        st.recent_classes.push(e.classes[at]);
    }
    std::array<CoChangePartner, kPartnersMax> partners;
    for (size_t i = 0; i < e.partner_count; ++i) partners[i] = partner_at(e, i);
    st.partners.assign(std::span<const CoChangePartner>(partners.data(), e.partner_count));
    st.contention = e.contention;
    st.dominant_kind = e.dominant_kind;
    return st;
}

}  // namespace orvanel::coord

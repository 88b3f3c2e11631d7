#include "coord/node_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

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

void NodeStateRollup::record(uint32_t event_id, uint8_t intent_kind, ConflictClass conflict_class,
                             std::span<const uint64_t> nodes, int64_t time_micros) {
    std::unique_lock lock(activity_mu_);
    const uint8_t cls = static_cast<uint8_t>(conflict_class);
    for (uint64_t m : nodes) {
        NodeState& st = activity_[m];
        st.node = m;
        st.recent_events.push(event_id);
        st.recent_kinds.push(intent_kind);
        st.recent_classes.push(cls);

        const std::vector<uint8_t> kinds = st.recent_kinds.to_vector();
        st.dominant_kind = dominant_kind_of(kinds);

        size_t contended = 0;
        for (size_t i = 0; i < st.recent_classes.size(); ++i)
            if (st.recent_classes[i] >= 2) ++contended;
        st.contention = st.recent_classes.empty()
                            ? 0.0f
                            : static_cast<float>(contended) / static_cast<float>(st.recent_classes.size());

        for (uint64_t p : nodes) {
            if (p == m) continue;
            auto it = std::find_if(st.partners.begin(), st.partners.end(),
                                   [p](const CoChangePartner& c) { return c.rid == p; });
            if (it != st.partners.end()) {
                ++it->count;
                it->last_micros = std::max(it->last_micros, time_micros);
            } else {
                st.partners.push_back(CoChangePartner{p, 1, time_micros});
            }
        }
        if (st.partners.size() > 1) {
            // Stable: among equal counts the older partner stays ahead, so a full list admits
            // no newcomer.
            std::stable_sort(st.partners.begin(), st.partners.end(),
                             [](const CoChangePartner& a, const CoChangePartner& b) { return a.count > b.count; });
            if (st.partners.size() > kPartnersMax) st.partners.resize(kPartnersMax);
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
    const NodeState& st = it->second;

    std::optional<int64_t> cutoff;
    if (window) {
        int64_t newest = 0;
        for (const auto& p : st.partners) newest = std::max(newest, p.last_micros);
        const int64_t window_us = std::chrono::duration_cast<std::chrono::microseconds>(*window).count();
        cutoff = saturating_sub<int64_t>(newest, window_us);
    }
    const uint32_t newest_event = st.recent_events.empty() ? 0 : st.recent_events.newest();
    if (top_n == 0 || st.partners.empty()) return rows;

    for (const auto& p : st.partners) {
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
    return it == activity_.end() ? 0 : it->second.recent_events.size();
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
    return it->second;
}

}  // namespace orvanel::coord

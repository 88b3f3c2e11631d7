#include "episode/intents.h"

#include <algorithm>
#include <mutex>

#include <absl/container/flat_hash_set.h>

namespace orvanel::episode {

ConflictClass IntentRegistry::classify_overlap(IntentKind kind, std::span<const uint64_t> nodes) const {
    std::shared_lock nodes_lock(nodes_mu_);
    std::shared_lock intents_lock(intents_mu_);
    absl::flat_hash_set<uint64_t> others;
    for (uint64_t node : nodes) {
        auto it = by_node_.find(node);
        if (it != by_node_.end()) others.insert(it->second.begin(), it->second.end());
    }
    if (others.empty()) return ConflictClass::A;
    if (kind == 4) return ConflictClass::C;
    for (uint64_t id : others) {
        auto it = intents_.find(id);
        if (it == intents_.end()) continue;
        IntentKind other = it->second.kind;
        if (other == 4 || (other == 3 && kind == 3) || (other == 5 && kind == 5)) return ConflictClass::C;
    }
    return ConflictClass::B;
}

std::pair<uint64_t, ConflictClass> IntentRegistry::register_intent(std::string actor, IntentKind kind,
                                                                   std::vector<uint64_t> nodes,
                                                                   std::vector<std::string> touched_properties) {
    const uint64_t id = next_intent_id_.fetch_add(1, std::memory_order_relaxed);
    const ConflictClass cls = classify_overlap(kind, nodes);
    std::unique_lock nodes_lock(nodes_mu_);
    for (uint64_t node : nodes) by_node_[node].push_back(id);
    std::unique_lock intents_lock(intents_mu_);
    intents_.insert_or_assign(id, IntentEntry{std::move(actor), std::move(nodes), std::move(touched_properties), id, kind});
    return {id, cls};
}

void IntentRegistry::remove(uint64_t intent_id) {
    std::unique_lock nodes_lock(nodes_mu_);
    std::unique_lock intents_lock(intents_mu_);
    auto it = intents_.find(intent_id);
    if (it == intents_.end()) return;
    IntentEntry entry = std::move(it->second);
    intents_.erase(it);
    for (uint64_t node : entry.nodes) {
        auto list = by_node_.find(node);
        if (list == by_node_.end()) continue;
        std::erase(list->second, intent_id);
        if (list->second.empty()) by_node_.erase(list);
    }
}

size_t IntentRegistry::size() const {
    std::shared_lock lock(intents_mu_);
    return intents_.size();
}

std::vector<uint64_t> IntentRegistry::intents_on(uint64_t node) const {
    std::shared_lock lock(nodes_mu_);
    auto it = by_node_.find(node);
    return it == by_node_.end() ? std::vector<uint64_t>{} : it->second;
}

}  // namespace orvanel::episode

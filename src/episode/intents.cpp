/*
 * Publishes intents on nodes and classifies how a new one overlaps those already there.
 * Registration classifies first, then adds to per-node counts and stores the entry; removal reads
 * that entry to take the same counts back. Classification reads the counts alone, so its cost
 * follows the number of nodes passed, not of intents.
 */
#include "episode/intents.h"

namespace orvanel::episode {

void IntentRegistry::count_filing(NodeFilings& f, IntentKind kind, bool filed) {
    // Kinds other than 3, 4 and 5 yield null pointers and touch the total alone.
    for (uint32_t* n :
         {&f.all, kind == 3 ? &f.kind3 : nullptr, kind == 4 ? &f.kind4 : nullptr, kind == 5 ? &f.kind5 : nullptr})
        if (n) filed ? ++*n : --*n;
}

ConflictClass IntentRegistry::classify_overlap(IntentKind kind, std::span<const uint64_t> nodes) const {
    SharedLock nodes_lock(nodes_mu_);
    return classify_locked(kind, nodes);
}

ConflictClass IntentRegistry::classify_locked(IntentKind kind, std::span<const uint64_t> nodes) const {
    bool any = false, conflicting = false;
    for (uint64_t node : nodes) {
        auto it = by_node_.find(node);
        if (it == by_node_.end()) continue;  // entries hold at least one filing
        const NodeFilings& f = it->second;
        any = true;
        // A kind 4 already filed conflicts with anything, while 3 and 5 conflict with their own
        // kind: a new 3 on a node holding one 5 gives B.
        if (f.kind4 != 0 || (kind == 3 && f.kind3 != 0) || (kind == 5 && f.kind5 != 0)) conflicting = true;
    }
    if (!any) return ConflictClass::A;
    if (kind == 4 || conflicting) return ConflictClass::C;
    return ConflictClass::B;
}

std::pair<uint64_t, ConflictClass> IntentRegistry::register_intent(std::string actor, IntentKind kind,
                                                                   std::vector<uint64_t> nodes,
                                                                   std::vector<std::string> touched_properties) {
    const uint64_t id = next_intent_id_.fetch_add(1, std::memory_order_relaxed);
    // Classified and filed in one hold: of two registrations on a node, the later one always
    // sees the earlier.
    Lock nodes_lock(nodes_mu_);
    // Classified before filing, or the intent would meet its own counts.
    const ConflictClass cls = classify_locked(kind, nodes);
    for (uint64_t node : nodes) count_filing(by_node_[node], kind, true);
    Lock intents_lock(intents_mu_);
    intents_.insert_or_assign(
        id, IntentEntry{std::move(actor), {nodes.begin(), nodes.end()}, std::move(touched_properties), id, kind});
    return {id, cls};
}

void IntentRegistry::remove(uint64_t intent_id) {
    Lock nodes_lock(nodes_mu_);
    Lock intents_lock(intents_mu_);
    auto it = intents_.find(intent_id);
    if (it == intents_.end()) return;
    const IntentEntry& entry = it->second;
    // The stored nodes keep repeats, so a node listed twice at registration is taken back twice.
    for (uint64_t node : entry.nodes) {
        auto f = by_node_.find(node);
        if (f == by_node_.end()) continue;
        count_filing(f->second, entry.kind, false);
        // classify_locked takes any entry as an overlap, so one at zero must go.
        if (f->second.all == 0) by_node_.erase(f);
    }
    intents_.erase(it);
}

size_t IntentRegistry::size() const {
    SharedLock lock(intents_mu_);
    return intents_.size();
}

uint64_t IntentRegistry::filings_on(uint64_t node) const {
    SharedLock lock(nodes_mu_);
    auto it = by_node_.find(node);
    return it == by_node_.end() ? 0 : it->second.all;
}

}  // namespace orvanel::episode

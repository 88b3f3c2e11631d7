// The intent registry: intents published on nodes, numbered per registry, and the overlap class
// a new intent gets against those already filed on the same nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/conflict_class.h"
#include "episode/record.h"

namespace orvanel::episode {

struct IntentEntry {
    std::string actor;
    std::vector<uint64_t> nodes;  // in the order passed
    std::vector<std::string> touched_properties;
    uint64_t intent_id = 0;
    IntentKind kind = 0;
};

class IntentRegistry {
public:
    // Ids are handed out from `first_intent_id` on. A database passes the id after the largest
    // one its episode journal already holds, so that episode ids built from intent ids never
    // repeat a stored one across restarts.
    explicit IntentRegistry(uint64_t first_intent_id = 1) : next_intent_id_(first_intent_id) {}

    // Classifies, then files the intent under each node; returns (id, class). The kind is stored
    // as given: callers refuse values outside 1 to 9 first.
    std::pair<uint64_t, ConflictClass> register_intent(std::string actor, IntentKind kind,
                                                       std::vector<uint64_t> nodes,
                                                       std::vector<std::string> touched_properties = {});
    // A for no other intent on the nodes; C when either side is kind 4, or both are 3, or both 5;
    // B otherwise. Changes nothing.
    ConflictClass classify_overlap(IntentKind kind, std::span<const uint64_t> nodes) const;
    // Forgets an intent; an unknown id is ignored.
    void remove(uint64_t intent_id);

    size_t size() const;
    std::vector<uint64_t> intents_on(uint64_t node) const;  // filing order

private:
    // Lock order: nodes_mu_ before intents_mu_.
    mutable std::shared_mutex nodes_mu_;
    absl::flat_hash_map<uint64_t, std::vector<uint64_t>> by_node_;
    mutable std::shared_mutex intents_mu_;
    absl::flat_hash_map<uint64_t, IntentEntry> intents_;
    std::atomic<uint64_t> next_intent_id_;
};

}  // namespace orvanel::episode

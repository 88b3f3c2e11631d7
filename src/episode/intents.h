// The intent registry: intents published on nodes, numbered per registry, and the overlap class
// a new intent gets against those already filed on the same nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>

#include "core/conflict_class.h"
#include "core/thread_annotations.h"
#include "episode/record.h"

namespace orvanel::episode {

struct IntentEntry {
    std::string actor;
    absl::InlinedVector<uint64_t, 1> nodes;  // in the order passed
    std::vector<std::string> touched_properties;
    uint64_t intent_id = 0;
    IntentKind kind = 0;
};

// What one kept intent on a single node, with an actor of up to 15 bytes, costs the registry at
// most, whatever the number of intents on that node.
inline constexpr size_t kKeptIntentBytes = 200;

class IntentRegistry {
public:
    // Ids are handed out from `first_intent_id` on. A database passes the id after the largest
    // one its episode journal already holds, so that episode ids built from intent ids never
    // repeat a stored one across restarts.
    explicit IntentRegistry(uint64_t first_intent_id = 1) : next_intent_id_(first_intent_id) {}

    // Classifies the intent and files it under each node, as one step against every other
    // registration; returns (id, class). The kind is stored
    // as given: callers refuse values outside 1 to 9 first.
    std::pair<uint64_t, ConflictClass> register_intent(std::string actor, IntentKind kind, std::vector<uint64_t> nodes,
                                                       std::vector<std::string> touched_properties = {});
    // A for no other intent on the nodes; C when either side is kind 4, or both are 3, or both 5;
    // B otherwise. Changes nothing. Costs the same whatever the number of intents on the nodes.
    ConflictClass classify_overlap(IntentKind kind, std::span<const uint64_t> nodes) const;
    // Forgets an intent; an unknown id is ignored.
    void remove(uint64_t intent_id);

    size_t size() const;
    // How often intents are filed under the node (an intent that lists it twice, twice).
    uint64_t filings_on(uint64_t node) const;

private:
    // What classification needs of the intents filed under one node: how many filings there
    // are, and how many of them are of the kinds that conflict with others. An intent is filed
    // once per listing of the node, and removal takes back as many. 32 bits suffice: 2^32 kept
    // intents would take far more memory than a server has.
    struct NodeFilings {
        uint32_t all = 0;
        uint32_t kind3 = 0;
        uint32_t kind4 = 0;
        uint32_t kind5 = 0;
    };
    // classify_overlap's rule, with nodes_mu_ already held (shared or exclusive).
    ConflictClass classify_locked(IntentKind kind, std::span<const uint64_t> nodes) const REQUIRES_SHARED(nodes_mu_);
    // One filing of an intent of `kind` added to (or, when not `filed`, taken from) the counts.
    static void count_filing(NodeFilings& f, IntentKind kind, bool filed);

    // Lock order: nodes_mu_ before intents_mu_.
    mutable SharedMutex nodes_mu_ ACQUIRED_BEFORE(intents_mu_);
    absl::flat_hash_map<uint64_t, NodeFilings> by_node_ GUARDED_BY(nodes_mu_);
    mutable SharedMutex intents_mu_;
    // By reference: one allocation per intent keeps its cost the same at every table load.
    absl::node_hash_map<uint64_t, IntentEntry> intents_ GUARDED_BY(intents_mu_);
    std::atomic<uint64_t> next_intent_id_;
};

}  // namespace orvanel::episode

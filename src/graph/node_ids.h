// The node ids that JSON edge bodies name, and what keeps every edge placed through them on the
// same endpoints at every open.
//
// While the server runs, an id names the node record created last with it, and an edge is
// placed at the nodes its ids name when it is written. An open that cannot trust the edge log
// places the edges again from the records, which tell only which live nodes carry an id now. So
// once an id comes to name a second node record, or its node record no longer carries it (deleted,
// or rewritten without it), the id is claimed: the endpoint log keeps the node records that held
// it, in the order they took it, the first being the one every edge placed before the claim
// lies at. An edge placed through a claimed id is pinned: the log keeps its endpoints. An id
// that only ever named one node record costs the log nothing.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/ids.h"
#include "graph/endpoint_sink.h"

namespace orvanel::graph {

class NodeIds {
public:
    explicit NodeIds(std::string db = {}) : db_(std::move(db)) {}
    NodeIds(const NodeIds&) = delete;
    NodeIds& operator=(const NodeIds&) = delete;

    // A node created with the id (an empty one does nothing): from now on the id names it. When
    // the id named another node record, the id is claimed (its first holder and this one are
    // written to the endpoint log).
    void insert(std::string_view uuid, Rid rid);
    // The node record no longer carries the id it was created with (deleted, or rewritten without
    // it). When the id names it, the id is claimed with it as its holder.
    void release(std::string_view uuid, Rid rid);
    // The rebuild's: a live node found carrying the id. A claimed id keeps the holder the log
    // gave it; otherwise, of several node records, the id names the one with the highest record
    // id (the one created last).
    void restore(std::string_view uuid, Rid rid);
    // A bulk load of (id, rid) pairs replayed from the node-UUID log, in its order (a later pair
    // replaces an earlier one); a claimed id keeps the holder the endpoint log gave it.
    template <class Pairs>
    void insert_replayed(const Pairs& pairs) {
        std::unique_lock lock(mu_);
        ids_.reserve(ids_.size() + pairs.size());
        for (const auto& [uuid, rid] : pairs) {
            if (uuid.empty() || (!first_.empty() && first_.contains(absl::string_view(uuid.data(), uuid.size()))))
                continue;
            ids_.insert_or_assign(std::string(uuid), rid);
        }
    }

    // What an id names while the server runs, and whether it is claimed (an edge placed through
    // it is then pinned).
    struct Named {
        Rid node;
        bool claimed = false;
    };
    std::optional<Named> resolve(std::string_view uuid) const;
    // What an id named when an edge not pinned was placed through it: for a claimed id its first
    // holder, else what it names now.
    std::optional<Rid> resolve_unpinned(std::string_view uuid) const;
    uint64_t size() const;

    // Edge pins.
    std::optional<std::pair<Rid, Rid>> pinned(Rid edge) const;
    // The edge was placed between these records: pinned when `claimed`, else unpinned (written
    // only when it was pinned).
    void placed(Rid edge, Rid source, Rid target, bool claimed);
    // The edge no longer lies anywhere (waits, or its body names no edge): it is placed from its
    // body again.
    void unplaced(Rid edge);

    // The open's replay of the endpoint log, before anything else fills the ids; nothing is
    // written.
    void load_claim(std::string_view uuid, Rid node);
    void load_pin(Rid edge, Rid source, Rid target);
    void load_unpin(Rid edge);
    uint64_t claimed_count() const;
    uint64_t pinned_count() const;

    void attach(std::shared_ptr<EndpointSink> sink);

private:
    // Under mu_ (claims) or pins_mu_ (pins), so that the log holds them in the order they were
    // made. A failed write is logged; the view keeps what it made.
    void claim_locked(std::string_view uuid, Rid node);
    void write_pin_locked(Rid edge, std::optional<std::pair<Rid, Rid>> ends);
    std::shared_ptr<EndpointSink> sink() const;

    const std::string db_;

    mutable std::shared_mutex mu_;
    absl::flat_hash_map<std::string, Rid> ids_;
    absl::flat_hash_map<std::string, Rid> first_;  // claimed ids: their first holder

    mutable std::mutex pins_mu_;
    absl::flat_hash_map<uint64_t, std::pair<Rid, Rid>> pins_;
    std::atomic<bool> any_pins_{false};

    mutable std::mutex sink_mu_;
    std::shared_ptr<EndpointSink> sink_;
};

}  // namespace orvanel::graph

// The node ids that JSON edge bodies name, and what keeps every edge placed through them on the
// same endpoints at every open.
//
// While the server runs, an id names the node record created last with it, and an edge is
// placed at the nodes its ids name when it is written. An open that cannot trust the edge log
// places the edges again from the records, which tell only which live nodes carry an id now. So
// once an id comes to name a second node record, or its node record no longer carries it (deleted,
// or rewritten without it), the id is claimed: the endpoint log keeps its first holder (the node
// every edge placed before the claim lies at) and each holder that stopped carrying it. An open
// names a claimed id by the highest record id among its logged holders and the live nodes that
// carry it (record ids grow with each create, and only a create gives an id a new holder). An
// edge placed through a claimed id is pinned: the log keeps its endpoints, for the version of
// its record (its valid_at) that was placed so. An id that only ever named one node record costs
// the log nothing.
//
// The entries a write needs are durable before its record is committed (written ahead, see
// Ahead): a write that never lands leaves a claim that names the id's holder of the time, which
// changes nothing, or a pin of a version that no record has, which the open leaves out. The ids a
// write touches are held (IdLocks) from before its entries are worked out until its index steps
// ran, so that the running view places its edges as the entries say.
//
// Lock order: a write's id gates, then `mu`, then the pins' mutex, then the sink's mutex. The
// placement's placing mutex comes between the gates and the others (placement.h).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/thread_annotations.h"
#include "graph/endpoint_sink.h"

namespace orvanel::graph {

class NodeIds {
    // It states its placing mutex before this room's locks.
    friend class Placement;

public:
    explicit NodeIds(std::string db = {}) : db_(std::move(db)) {}
    NodeIds(const NodeIds&) = delete;
    NodeIds& operator=(const NodeIds&) = delete;

    // --- holding ids while a write runs

    // Ids hash onto a fixed set of shared mutexes: a node write holds its ids' exclusively, an
    // edge write the ids its bodies name shared.
    static constexpr size_t kGates = 1024;
    class IdLocks {
    public:
        IdLocks() = default;
        IdLocks(IdLocks&& other) noexcept;
        IdLocks& operator=(IdLocks&& other) noexcept;
        ~IdLocks() { release(); }
        void release();

    private:
        friend class NodeIds;
        NodeIds* ids_ = nullptr;
        std::vector<std::pair<uint32_t, bool>> held_;  // gate, exclusive; in ascending gate order
    };
    IdLocks lock_ids(const std::vector<std::string_view>& exclusive, const std::vector<std::string_view>& shared);
    // Whether the locks cover the gate of `uuid` (in any mode).
    static bool covers(const IdLocks& locks, std::string_view uuid);

    // --- entries written ahead of a write's record, under its IdLocks

    struct Pinned {
        Rid source, target;
        int64_t version = 0;  // the edge record's valid_at
        friend bool operator==(const Pinned&, const Pinned&) = default;
    };

    // What a write's earlier records changed, as the index steps will apply them, and the pins
    // to give back should the write fail.
    struct Ahead {
        struct Named {
            Rid node;
            bool claimed = false;
        };
        absl::flat_hash_map<std::string, Named> names;
        std::vector<std::pair<uint64_t, std::optional<Pinned>>> replaced_pins;
        bool wrote = false;  // something was appended: sync before the record is committed
    };
    // A node `rid` created with the id: an id that names another node and is not claimed yet is
    // claimed with that holder.
    Status contest_ahead(std::string_view uuid, Rid rid, Ahead& ahead) EXCLUDES(mu_);
    // The node record `rid` stops carrying the id: when the id names it and the log does not
    // hold it as the id's holder yet, it is written so.
    Status release_ahead(std::string_view uuid, Rid rid, Ahead& ahead) EXCLUDES(mu_);
    // What the id names once the write's earlier records are applied.
    std::optional<Ahead::Named> resolve_ahead(std::string_view uuid, const Ahead& ahead) const EXCLUDES(mu_);
    // The edge's version `version` is placed through a claimed id at these ends.
    Status pin_ahead(Rid edge, Rid source, Rid target, int64_t version, Ahead& ahead) EXCLUDES(pins_mu_);
    // The write failed: the pins it wrote no longer stand for the edges in memory (the log's copy
    // names a version no record has).
    void undo(const Ahead& ahead) EXCLUDES(pins_mu_);

    // --- the running view

    // A node created with the id (an empty one does nothing): from now on the id names it. When
    // the id named another node record, the id is claimed.
    void insert(std::string_view uuid, Rid rid) EXCLUDES(mu_);
    // The node record no longer carries the id it was created with (deleted, or rewritten without
    // it). When the id names it, the id is claimed with it as its holder.
    void release(std::string_view uuid, Rid rid) EXCLUDES(mu_);
    // The rebuild's: a live node found carrying the id. Of several node records, the id names
    // the one with the highest record id (the one created last), a claimed id's logged holders
    // included.
    void restore(std::string_view uuid, Rid rid) EXCLUDES(mu_);
    // A bulk load of (id, rid) pairs replayed from the node-UUID log, in its order (a later pair
    // replaces an earlier one); a claimed id names the highest of its holders and the pairs.
    template <class Pairs>
    void insert_replayed(const Pairs& pairs) EXCLUDES(mu_) {
        Lock lock(mu_);
        ids_.reserve(ids_.size() + pairs.size());
        for (const auto& [uuid, rid] : pairs) {
            if (uuid.empty()) continue;
            const absl::string_view key(uuid.data(), uuid.size());
            if (!claims_.empty() && claims_.contains(key)) {
                Rid& named = ids_[key];
                if (named < rid) named = rid;
                continue;
            }
            ids_.insert_or_assign(std::string(uuid), rid);
        }
    }

    // What an id names while the server runs, and whether it is claimed (an edge placed through
    // it is then pinned).
    using Named = Ahead::Named;
    std::optional<Named> resolve(std::string_view uuid) const EXCLUDES(mu_);
    // What an id named when an edge not pinned was placed through it: for a claimed id its first
    // holder, else what it names now.
    std::optional<Rid> resolve_unpinned(std::string_view uuid) const EXCLUDES(mu_);
    uint64_t size() const EXCLUDES(mu_);

    // Edge pins.
    std::optional<std::pair<Rid, Rid>> pinned(Rid edge) const EXCLUDES(pins_mu_);
    // The edge's version `version` was placed between these records: pinned when `claimed`, else
    // unpinned (written only when it was pinned).
    void placed(Rid edge, Rid source, Rid target, bool claimed, int64_t version) EXCLUDES(pins_mu_);
    // The edge no longer lies anywhere (waits, or its body names no edge): it is placed from its
    // body again.
    void unplaced(Rid edge) EXCLUDES(pins_mu_);
    // The edge record is deleted: its pin is dropped from memory (the open leaves out pins of
    // records that are not live).
    void forget(Rid edge) EXCLUDES(pins_mu_);

    // The open's replay of the endpoint log, before anything else fills the ids; nothing is
    // written. The caller passes only pins of the edges' live versions.
    void load_claim(std::string_view uuid, Rid node) EXCLUDES(mu_);
    void load_pin(Rid edge, Rid source, Rid target, int64_t version) EXCLUDES(pins_mu_);
    void load_unpin(Rid edge) EXCLUDES(pins_mu_);
    uint64_t claimed_count() const EXCLUDES(mu_);
    uint64_t pinned_count() const EXCLUDES(pins_mu_);

    void attach(std::shared_ptr<EndpointSink> sink) EXCLUDES(sink_mu_);

    // The log past its bound (or `force`): rewritten with the claims of ids with a live first
    // holder or a live holder (`live` says which node records are) and every pin held. An id
    // whose holders are all gone and that no live node carries (`carried`) is no longer claimed:
    // while another node carries it, the claim is what keeps a rebuild from placing the edges of
    // its gone first holder, and what the id names now, at that node. False when nothing was
    // rewritten.
    Result<bool> rewrite_log(const std::function<bool(Rid)>& live, const std::function<bool(std::string_view)>& carried,
                             bool force = false) EXCLUDES(mu_, pins_mu_);

private:
    struct Claimed {
        Rid first;     // the holder every unpinned edge through the id lies at
        Rid recorded;  // the last holder the log holds
    };
    // Under mu_ (claims) or pins_mu_ (pins), so that the log holds them in the order they were
    // made. The fallbacks of the running view (entries no write put ahead) log a failed write;
    // the view keeps what it made.
    Status write_claim_locked(std::string_view uuid, Rid node) REQUIRES(mu_);
    Status write_pin_locked(Rid edge, const Pinned& pin) REQUIRES(pins_mu_);
    void warn_failed(const EngineError& error, std::string_view what, uint64_t rid) const;
    std::shared_ptr<EndpointSink> sink() const EXCLUDES(sink_mu_);
    // Gives a map its room back once it holds much less than it was grown for.
    template <class Map>
    static void shrink(Map& map) {
        if (map.capacity() > 1024 && map.size() * 4 < map.capacity()) map.rehash(0);
    }

    const std::string db_;

    // Held by IdLocks as a set known only at run time, which the analysis cannot follow: plain.
    std::array<std::shared_mutex, kGates> gates_;

    mutable SharedMutex mu_ ACQUIRED_BEFORE(pins_mu_);
    absl::flat_hash_map<std::string, Rid> ids_ GUARDED_BY(mu_);
    absl::flat_hash_map<std::string, Claimed> claims_ GUARDED_BY(mu_);

    mutable Mutex pins_mu_;
    absl::flat_hash_map<uint64_t, Pinned> pins_ GUARDED_BY(pins_mu_);
    // Set once a pin is held: until then the lookups and drops of pins take no lock.
    std::atomic<bool> any_pins_{false};

    mutable Mutex sink_mu_ ACQUIRED_AFTER(mu_, pins_mu_);
    std::shared_ptr<EndpointSink> sink_ GUARDED_BY(sink_mu_);
};

}  // namespace orvanel::graph

// Hnsw: one database's in-memory navigable small-world graph over vector-blob records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "core/record.h"
#include "core/thread_annotations.h"
#include "hnsw/codec.h"
#include "hnsw/fair_mutex.h"
#include "hnsw/node.h"
#include "hnsw/node_log.h"
#include "hnsw/params.h"

namespace orvanel::hnsw {

struct Workspace;
struct Cand;

class Hnsw {
public:
    // Aborts with "M must be >= 2" for m < 2, and when a RaBitQ centroid's length is not dims.
    explicit Hnsw(const HnswParams& params);
    Hnsw(const Hnsw&) = delete;
    Hnsw& operator=(const Hnsw&) = delete;

    // Adds or replaces the node and links it. A replaced node keeps its level and is relinked
    // where its new vector lies, and the nodes that listed it relink around its old place. A
    // vector of another length than dims is not indexed (callers check it; the graph refuses it
    // rather than read past it).
    void insert(uint64_t id, const RecordHeader& header, std::vector<float> vector);
    // As insert, but leaves a node already present alone (checked under the node-map lock, so
    // a concurrent insert of the same id is never overwritten by this one). True when inserted.
    bool insert_if_absent(uint64_t id, const RecordHeader& header, std::vector<float> vector);
    // As insert_if_absent for a refill that runs beside live writes: `live` is asked under the
    // node-map lock and its header is the one stored, so a delete or re-timing of the record
    // that follows the ask reaches the node after it. Nothing is inserted when it gives none.
    bool insert_live(uint64_t id, std::vector<float> vector, const LiveHeader& live);
    // As insert (a node present is replaced), asking `live` the same way: for a write that
    // races the record's delete. True when inserted.
    bool insert_if_live(uint64_t id, std::vector<float> vector, const LiveHeader& live);
    // Sets the node's tombstone when present (also in the mirror, so a compaction pass keeps it).
    void delete_node(uint64_t id);
    // As delete_node for a record that stays live but no longer holds a vector: the tombstoned
    // node is also appended to the node log, so a restart does not bring its vector back.
    void withdraw(uint64_t id);
    // Replaces the header copy of a present node, whose times decide what a search at an as-of
    // time sees, and appends the node to the node log so that a restart sees the new times. The
    // mirror of a running compaction gets the same header (or the node, when it has not been
    // copied yet). False when the graph holds no such node.
    bool set_header(uint64_t id, const RecordHeader& header);
    // For nodes linked before their records were live, under a header that no search sees: each
    // present node of `ids` takes the header `live` gives its record, asked under the node-map
    // lock as insert_live does, so a re-timing of the record that follows the ask reaches the
    // node after it; a node whose record it gives none stays unseen. Nothing is appended to the
    // node log, as a restore takes every node's header from its record. The mirror of a running
    // compaction gets the same header.
    void show_live(std::span<const uint64_t> ids, const LiveHeader& live);
    bool contains(uint64_t id) const;
    std::optional<RecordHeader> header_of(uint64_t id) const;  // the header copy of a present node
    // A present node as a write found it, to put it back should the write be refused: its
    // header copy, its vector decoded to dims values, and its tombstone.
    struct NodeState {
        RecordHeader header;
        std::vector<float> vector;
        bool tombstone = false;
    };
    std::optional<NodeState> state_of(uint64_t id) const;
    // Puts back what state_of gave before a write that is being taken back (nothing: the id had
    // no node, and now has none that a search or a restart finds).
    void put_back(uint64_t id, std::optional<NodeState> state);
    bool is_live(uint64_t id) const;  // present and not tombstoned
    uint64_t len() const;             // tombstoned nodes count

    std::vector<LiveNode> live_nodes() const;
    std::vector<HnswNode> snapshot_nodes() const;
    // Add the nodes (later ids replace earlier ones) and set the entry point from them: the first
    // node of the highest level. replace_nodes drops every node first and clears the entry point
    // when given none. Nodes whose vector does not decode to dims values under this graph's codec
    // are kept out (logged); both return how many were kept out.
    size_t load_nodes(std::vector<HnswNode> nodes);
    size_t replace_nodes(std::vector<HnswNode> nodes);

    struct RestoreCounts {
        size_t not_live = 0;   // left out: `live` gave no header
        size_t refused = 0;    // left out: the vector does not decode to dims values
        size_t withdrawn = 0;  // left out: the copy is tombstoned (its record's body is no vector)
    };
    // The load of a replayed node log while requests may already have written to the graph, in
    // one hold of the graph's locks. A node the graph holds is newer than its copy here and
    // stays; with `live`, a copy goes in only while it gives the record a header (asked under
    // the lock, as insert_live does), and takes that header; a vector blob's copy whose valid_at
    // differs from that header's is older than the record's last rewrite and is left out too. The nodes the graph held
    // before are linked again over the whole graph, so that the loaded part reaches them, and their new links are
    // appended to the node log. The entry point ends at the highest level of both parts.
    // Tombstoned copies stay out. A loaded node whose lists led to a node left out has those
    // lists selected again, as a replace repairs the nodes around it.
    RestoreCounts restore_nodes(std::vector<HnswNode> nodes, const LiveHeader& live = {});

    void set_mirror(std::shared_ptr<Hnsw> mirror);
    // Ends a compaction pass without a gap: with the mirror lock held, the live nodes are replaced
    // by a snapshot of the mirror and the mirror is removed, so an insert or delete lands either
    // in the mirror before the snapshot or in this graph after the replacement. Nothing happens
    // without a mirror.
    void adopt_mirror();
    void attach_persistence(std::shared_ptr<HnswNodeLog> log);
    // The manifest written, nothing without a node log, or the log's error unchanged.
    Result<std::optional<HnswManifest>> flush_manifest();

    // For a rewrite of the node log: copies of every present node, taken while no insert links
    // and no node-log append runs, with `at_cut` run at that moment: the log up to then holds
    // nothing newer than the copies, and everything appended later is newer.
    std::vector<HnswNode> snapshot_nodes_at_cut(const std::function<void()>& at_cut) const;
    // Runs `fn` with node-log appends held off (none running, none starting), given the
    // graph's entry id, entry level and node count as a manifest records them.
    void with_appends_held(const std::function<void(uint64_t, uint8_t, uint64_t)>& fn) const;

    // (id, distance from base) for each present id of the node's list at that level, in list order.
    std::vector<AnnHit> neighbour_distances(uint8_t level, uint64_t id, std::span<const float> base) const;

    // At most k hits, ascending by (distance, id); a NaN distance sorts last. A query of another
    // length than dims gives no hits.
    std::vector<AnnHit> search(std::span<const float> query, uint64_t k,
                               const std::optional<SearchFilter>& filter = std::nullopt) const;
    // One level's beam search from the entry ids: at most ef hits, ascending as above.
    std::vector<AnnHit> search_layer(std::span<const float> query, std::span<const uint64_t> entries, uint64_t ef,
                                     unsigned level, const std::optional<SearchFilter>& filter = std::nullopt) const;

    // (entry id, entry level), or nothing while the graph has no entry point.
    std::optional<std::pair<uint64_t, uint8_t>> entry_point() const;
    const VectorCodec& codec() const { return codec_; }
    uint64_t m() const { return m_; }
    uint64_t m0() const { return m0_; }
    uint64_t ef_construction() const { return ef_construction_; }
    uint64_t ef_search() const { return ef_search_; }
    uint64_t seed() const { return seed_; }
    uint16_t dims() const { return dims_; }
    DistanceMetric metric() const { return metric_; }

private:
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    static constexpr uint8_t kPresent = 1;
    static constexpr uint8_t kTombstone = 2;

    bool insert_node(uint64_t id, const RecordHeader& header, std::vector<float> vector, bool only_if_absent,
                     const LiveHeader* live = nullptr);
    // set_header and show_live: the header `header_now` gives, asked under the node-map lock,
    // with the node appended to the node log when `append`.
    bool put_header(uint64_t id, const LiveHeader& header_now, bool append) EXCLUDES(nodes_mu_, log_mu_);
    // Links slot s (its lists empty, its level drawn) into the graph from the entry point, and
    // makes it the entry point when it is the first node or higher. Under the node-map and entry
    // write locks.
    void link_locked(uint32_t s, uint8_t level, const float* q, float qnorm, Workspace& ws)
        REQUIRES(nodes_mu_, entry_mu_);
    // The search that links a node of `level` at q: greedy from the entry point down to the layer
    // above `level`, then at each layer from min(level, entry level) down to 0 the neighbours
    // chosen for s, handed to `chosen` (layer, ws.sel) before the search moves a layer down.
    // Needs an entry point. Under the node-map and entry write locks.
    void choose_neighbours(uint32_t s, uint8_t level, const float* q, float qnorm, Workspace& ws,
                           const std::function<void(unsigned, const std::vector<uint32_t>&)>& chosen)
        REQUIRES(nodes_mu_, entry_mu_);
    // Gives the present slot s a new vector (`exact` when the stored form is a code, else the
    // stored values) and header, relinking it and the neighbours that listed it; the slots whose
    // lists were re-selected go to `repaired`. Under the node-map and entry write locks.
    void replace_locked(uint32_t s, StoredVector stored, const RecordHeader& header, const float* exact, float qnorm,
                        std::vector<uint32_t>& repaired, Workspace& ws) REQUIRES(nodes_mu_, entry_mu_);
    // Copies of s and of each present neighbour on its lists that `ws.visited` has not marked,
    // marking them; for the node-log appends of a change to s's links. Under a node-map lock.
    void copy_linked(uint32_t s, std::vector<HnswNode>& out, Workspace& ws) const REQUIRES_SHARED(nodes_mu_);
    // The node-log appends of copies taken under the graph locks, then the manifest when due.
    // With a turn (take_append_turn) they land after the copies of every change that took its
    // turn before and ahead of every later one, though the graph locks are released before they
    // are written: a replay keeps the last copy of a node, which must be its newest.
    void append_copies(HnswNodeLog& log, std::span<const HnswNode> copies, std::optional<uint64_t> turn = {})
        REQUIRES_SHARED(log_mu_) EXCLUDES(nodes_mu_, entry_mu_);
    // Under the node-map write lock, with the node-log lock held (shared) until the appends end,
    // so that every turn taken is served.
    uint64_t take_append_turn() REQUIRES(nodes_mu_) REQUIRES_SHARED(log_mu_) { return turns_taken_++; }
    uint8_t draw_level();
    // Slot of an id, made (absent) when the id was never met.
    uint32_t slot_for(uint64_t id) REQUIRES(nodes_mu_);
    uint32_t find_slot(uint64_t id) const REQUIRES_SHARED(nodes_mu_);
    bool present(uint32_t s) const REQUIRES_SHARED(nodes_mu_) { return (meta_[s].state & kPresent) != 0; }
    void put_node(uint32_t s, StoredVector vector, const RecordHeader& header, uint8_t level, bool tombstone)
        REQUIRES(nodes_mu_);
    void clear_all() REQUIRES(nodes_mu_, entry_mu_);
    size_t load_locked(std::vector<HnswNode> nodes, bool replace) REQUIRES(nodes_mu_, entry_mu_);

    // Entry id (0 when none), entry level and node count for a manifest, from a leaf lock: the
    // manifest is written while the node-log lock is held, and the graph locks must never be
    // taken after it.
    struct ManifestView {
        uint64_t entry_id;
        uint8_t entry_level;
        uint64_t count;
    };
    ManifestView manifest_view() const EXCLUDES(view_mu_);
    void publish_view() REQUIRES(nodes_mu_, entry_mu_);

    std::span<const uint32_t> list(uint32_t s, unsigned level) const REQUIRES_SHARED(nodes_mu_) {
        if (level == 0) {
            const uint32_t* at = &l0_[size_t{s} * (1 + l0_cap_)];
            return {at + 1, at[0]};
        }
        const auto& ids = upper_[s][level - 1];
        return {ids.data(), ids.size()};
    }
    void list_push(uint32_t s, unsigned level, uint32_t v) REQUIRES(nodes_mu_);
    void list_assign(uint32_t s, unsigned level, std::span<const uint32_t> v) REQUIRES(nodes_mu_);
    void grow_l0(size_t cap) REQUIRES(nodes_mu_);

    // The vector of a present slot as f32 values: in place, or decoded into `buf`.
    const float* vec(uint32_t s, float* buf) const REQUIRES_SHARED(nodes_mu_);
    void prefetch_vector(uint32_t s) const REQUIRES_SHARED(nodes_mu_) {
        if (meta_[s].enc != VectorEncoding::F32) return;
        const char* p = reinterpret_cast<const char*>(&f32_rows_[size_t{s} * dims_]);
        for (size_t off = 0; off < size_t{dims_} * sizeof(float); off += 64) __builtin_prefetch(p + off);
    }
    // Distances from one vector (with its cosine norm) to many slots, in order.
    void measure(const float* q, float qnorm, const uint32_t* slots, size_t n, float* out, Workspace& ws) const
        REQUIRES_SHARED(nodes_mu_);
    bool passes(uint32_t s, const SearchFilter& f) const REQUIRES_SHARED(nodes_mu_);

    void layer_search(const float* q, float qnorm, std::span<const uint32_t> entries, uint64_t ef, unsigned level,
                      const SearchFilter* filter, std::vector<Cand>& out, Workspace& ws) const
        REQUIRES_SHARED(nodes_mu_);
    void select_neighbours(uint32_t base, const float* base_vec, float base_norm, std::vector<Cand>& cands,
                           uint64_t cap, unsigned level, std::vector<uint32_t>& out, Workspace& ws,
                           bool extend = true) const REQUIRES_SHARED(nodes_mu_);
    void back_link(uint32_t n, uint32_t x, unsigned level, uint64_t max_conn, Workspace& ws) REQUIRES(nodes_mu_);
    // restore_nodes' repair of the loaded slots whose lists name absent slots, with the lists of
    // the copies it left out (by id). Under the node-map and entry write locks.
    void relink_around_gone(std::span<const uint32_t> loaded,
                            const absl::flat_hash_map<uint64_t, const HnswNode*>& gone, Workspace& ws)
        REQUIRES(nodes_mu_, entry_mu_);
    HnswNode copy_node(uint32_t s) const REQUIRES_SHARED(nodes_mu_);

    // Fixed at construction.
    const VectorCodec codec_;
    const uint64_t m_;
    const uint64_t m0_;
    const uint64_t ef_construction_;
    const uint64_t ef_search_;
    const uint64_t seed_;
    const double ml_;
    const uint16_t dims_;
    const DistanceMetric metric_;
    const size_t code_bytes_;  // bytes of one SQ8 or RaBitQ row

    // Lock order: mirror_mu_ (insert, delete_node, adopt_mirror), nodes_mu_, entry_mu_, log_mu_;
    // level_mu_, turn_mu_ and view_mu_ are leaves. `make check-locks` holds the code to it, per
    // member: the locks of a mirror, taken in calls made under this graph's, are not compared.
    mutable SharedMutex mirror_mu_ ACQUIRED_BEFORE(nodes_mu_);
    mutable FairSharedMutex nodes_mu_ ACQUIRED_BEFORE(entry_mu_);
    mutable SharedMutex entry_mu_ ACQUIRED_BEFORE(log_mu_);
    mutable SharedMutex log_mu_;
    Mutex level_mu_ ACQUIRED_AFTER(log_mu_);

    uint64_t level_state_ GUARDED_BY(level_mu_);
    std::optional<std::pair<uint64_t, uint8_t>> entry_ GUARDED_BY(entry_mu_);
    std::shared_ptr<HnswNodeLog> node_log_ GUARDED_BY(log_mu_);
    std::shared_ptr<Hnsw> mirror_ GUARDED_BY(mirror_mu_);
    uint64_t turns_taken_ GUARDED_BY(nodes_mu_) = 0;  // taken with nodes_mu_ held exclusively
    Mutex turn_mu_ ACQUIRED_AFTER(log_mu_);           // the appends of one turn
    CondVar turn_cv_;
    uint64_t turns_served_ GUARDED_BY(turn_mu_) = 0;
    mutable Mutex view_mu_ ACQUIRED_AFTER(log_mu_, turn_mu_);
    ManifestView view_ GUARDED_BY(view_mu_){0, 0, 0};

    // The node map, under nodes_mu_. Every id ever met (as a node or in a list) has a slot, so
    // lists hold slots and a search needs no hash look-up per neighbour; a slot whose node is
    // absent is skipped by every reader.
    absl::flat_hash_map<uint64_t, uint32_t> slot_of_ GUARDED_BY(nodes_mu_);
    uint64_t node_count_ GUARDED_BY(nodes_mu_) = 0;
    // Per slot, what a search reads of every neighbour, together in one cache line's half.
    struct SlotMeta {
        uint64_t id = 0;
        int64_t valid_at = 0;
        int64_t invalid_at = kOpenInvalidAt;
        float norm = 0.0f;  // cosine norm of the decoded vector
        uint8_t state = 0;
        uint8_t level = 0;
        VectorEncoding enc = VectorEncoding::F32;
    };
    std::vector<SlotMeta> meta_ GUARDED_BY(nodes_mu_);
    std::vector<RecordHeader> headers_ GUARDED_BY(nodes_mu_);
    // Vector arenas; a slot's vector is row `slot` of the arena of its encoding.
    std::vector<float> f32_rows_ GUARDED_BY(nodes_mu_);
    std::vector<uint8_t> sq8_rows_ GUARDED_BY(nodes_mu_);
    std::vector<uint8_t> bit_rows_ GUARDED_BY(nodes_mu_);
    // Ids a level-0 list can hold before the arena is restrided.
    size_t l0_cap_ GUARDED_BY(nodes_mu_);
    std::vector<uint32_t> l0_ GUARDED_BY(nodes_mu_);  // per slot: count, then l0_cap_ ids
    // Per slot: levels 1 .. level.
    std::vector<std::vector<std::vector<uint32_t>>> upper_ GUARDED_BY(nodes_mu_);
};

}  // namespace orvanel::hnsw

// The read-view's placement: how Edge records become edges of the adjacency. It maps node UUIDs to
// record ids, resolves an Edge body to its endpoints, keeps JSON edges that wait for a node, moves
// rewritten edges, holds each edge's placement and writes it to the edge log. It calls the
// adjacency (adjacency.h) only downwards, one adjacency call at a time.
//
// Lock order: the id gates a write holds (lock_for), then the placing mutex, then this room's
// other locks (the node ids', `edges`, the sink's mutex) one at a time, each released before an
// adjacency call, which takes the adjacency's locks as that room orders them. The node ids
// (node_ids.h) write to the endpoint log under their own locks. The placing mutex orders the
// moves of edges already written (rewrites, edges that wait for a node, and their placing once
// it comes). The edge log is appended to with no lock held but the placing mutex while an edge
// is placed. `make check-locks` holds the code to this but for the id gates, a set known only at
// run time, and the adjacency's locks, which that room declares without knowing this one.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/thread_annotations.h"
#include "graph/adjacency.h"
#include "graph/edge_changes.h"
#include "graph/edge_log_sink.h"
#include "graph/edge_types.h"
#include "graph/endpoint_sink.h"
#include "graph/node_ids.h"
#include "graph/pending_edges.h"

namespace orvanel::graph {

// One Edge record handed to a batch insert: its header and its client body.
struct EdgeInput {
    RecordHeader header;
    std::span<const uint8_t> payload;
};

// One record of a write, as the index steps will apply it: what the entries written ahead of the
// write's record are worked out from (see node_ids.h).
struct PlannedWrite {
    enum class Op : uint8_t {
        NodeCreate,   // a Node created with `uuid`
        NodeRelease,  // the Node `rid` no longer carries `uuid` (deleted, or rewritten without it)
        EdgeCreate,   // an Edge record created with `payload` (its client body)
        EdgeRewrite,  // the Edge `rid` rewritten to `payload`
    };
    Op op = Op::NodeCreate;
    Rid rid;  // a create's, once the store gave it
    std::string_view uuid;
    int64_t valid_at = 0;  // an edge's: the version its pin is written for
    std::span<const uint8_t> payload;
};

class Placement {
public:
    Placement(Adjacency& adjacency, std::string db = {});
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    // Node UUIDs named by JSON edge bodies (see node_ids.h). A node created with the UUID: an
    // edge that waited for it is placed.
    void insert_node_uuid(std::string_view uuid, Rid rid) EXCLUDES(placing_mu_);  // an empty UUID does nothing
    // The rebuild's: a live node found carrying the UUID (NodeIds::restore).
    void restore_node_uuid(std::string_view uuid, Rid rid) EXCLUDES(placing_mu_);
    // A bulk load of (UUID, rid) pairs replayed from the node-UUID log (NodeIds::insert_replayed).
    template <class Pairs>
    void insert_node_uuids(const Pairs& pairs) EXCLUDES(placing_mu_) {
        ids_.insert_replayed(pairs);
        if (waiting_.load() > 0) place_waiting({});
    }
    std::optional<Rid> resolve_node_uuid(std::string_view uuid) const;
    uint64_t node_uuid_count() const;
    // A node deleted, or rewritten without the UUID it was created with (NodeIds::release).
    void release_node_uuid(std::string_view uuid, Rid rid);
    // The ids, their claims and the edge pins, for looking into (the engine goes through the
    // named calls here).
    const NodeIds& node_ids() const { return ids_; }
    // The ids a write touches, held from before its entries are written ahead until its index
    // steps ran: its nodes' ids exclusively, the ids its edges name and those of the edges that
    // wait for one of its new nodes shared.
    NodeIds::IdLocks lock_for(std::span<const PlannedWrite> writes) EXCLUDES(placing_mu_);
    // Under lock_for's locks, with every record's id known: writes the claims and pins that the
    // index steps will make, so that they are in the endpoint log before the records are
    // committed; `ahead.wrote` tells whether the log needs a sync. The index steps then find
    // them made. On failure nothing of the write may be committed (undo gives back the pins).
    Status write_ahead(std::span<const PlannedWrite> writes, NodeIds::Ahead& ahead) EXCLUDES(placing_mu_);
    // The write failed after write_ahead: its pins are given back (NodeIds::undo).
    void undo_ahead(const NodeIds::Ahead& ahead);

    // The endpoint log (node_ids.h). The open replays it before anything else fills the ids
    // (NodeIds::load_*), then attaches it.
    void load_claim(std::string_view uuid, Rid node);
    void load_pin(Rid edge, Rid source, Rid target, int64_t version);
    void load_unpin(Rid edge);
    // The most entries a rewrite of the log keeps: a claimed id's first and last holder, each pin.
    uint64_t endpoint_entries_kept() const;
    void attach_endpoint_log(std::shared_ptr<EndpointSink> sink);
    // See NodeIds::rewrite_log.
    Result<bool> rewrite_endpoint_log(const std::function<bool(Rid)>& live,
                                      const std::function<bool(std::string_view)>& carried, bool force = false);
    // The type and record-id endpoints an Edge client body names (see parse_edge_body).
    std::optional<EdgeEndpoints> resolve_edge_endpoints(std::span<const uint8_t> payload) const;

    // Inserts an Edge record in both directions and hands it to the edge log. False (and nothing
    // changed) for another kind or a body that names no edge. A JSON body that names a UUID no
    // node has yet waits (logged as such) and is placed once both of its nodes are known.
    bool insert_edge(const RecordHeader& header, std::span<const uint8_t> payload) EXCLUDES(placing_mu_);
    // The batch form: the number of edges that entered the deltas.
    uint64_t insert_edges(std::span<const EdgeInput> records) EXCLUDES(placing_mu_, edges_mu_);
    // The rebuild's insert of an Edge record found at open or by the repair: placed where the
    // running server placed it (its pin, or for a claimed id the node the id named before it was
    // claimed), else as insert_edge places it.
    bool restore_edge(const RecordHeader& header, std::span<const uint8_t> payload) EXCLUDES(placing_mu_);
    // The open's placing of an Edge record that the replayed edge log holds at an older state
    // (written again after the log's durable point, or waiting there): as restore_edge, and a
    // body that names no edge any more is logged as gone, so that no later open places it where
    // the log had it.
    bool restore_logged_edge(const RecordHeader& header, std::span<const uint8_t> payload) EXCLUDES(placing_mu_);
    // An Edge record rewritten in place (an update): from now on it is walked where its new body
    // places it and with the header's times, and the edge log records that placement (or that
    // it has none), so that every open agrees.
    void rewrite_edge(const RecordHeader& header, std::span<const uint8_t> payload) EXCLUDES(placing_mu_);
    // The open's hand-over of an edge that the edge log lists as waiting: placed when its nodes
    // are known by now, else waiting again (not logged a second time).
    void restore_waiting_edge(const RecordHeader& header, std::span<const uint8_t> payload) EXCLUDES(placing_mu_);
    uint64_t waiting_edge_count() const;
    // Fills the adjacency with the live edges replayed at open (nothing is logged).
    void load_recovered_edges(std::vector<RecoveredEdge> edges) EXCLUDES(edges_mu_);
    uint64_t edge_count() const EXCLUDES(edges_mu_);

    // An Edge record deleted, or its times rewritten: a waiting edge follows, and the adjacency
    // applies it to what walks read.
    void remove_edge(Rid edge) EXCLUDES(placing_mu_);
    void retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at) EXCLUDES(placing_mu_);

    void attach_edge_log(std::shared_ptr<EdgeLogSink> sink) EXCLUDES(sink_mu_);
    bool set_edge_adj_lsn(uint64_t position);  // false without a log
    Result<bool> flush_edge_adj_manifest();    // false without a log
    // The edge log's group commit (EdgeLogSink::group_commit); false without a log or when not due.
    Result<bool> group_commit_edge_log(bool now = false) EXCLUDES(sink_mu_);

private:
    // What the body names now; `claimed` (when given) is set when an id it names is claimed.
    std::optional<EdgeEndpoints> resolve(const EdgeBody& body, bool* claimed = nullptr) const;
    // A JSON edge's ids resolved; `claimed` as for resolve.
    std::optional<EdgeEndpoints> resolve_ids(std::string_view type_name, std::string_view source_uuid,
                                             std::string_view target_uuid, bool* claimed) const;
    // Where the running server placed the edge (restore_edge).
    std::optional<EdgeEndpoints> resolve_restored(Rid edge, const EdgeBody& body) const;
    // Puts a new edge into the adjacency and the edge log.
    void insert_resolved(const RecordHeader& header, const EdgeEndpoints& ends);
    std::optional<EdgePlacement> placement_of(Rid edge) const EXCLUDES(edges_mu_);
    // Records the edge in `edges` and appends it to the attached log; a failed append is logged.
    void log_edge_insert(Rid edge, Rid source, Rid target, uint32_t type_id) EXCLUDES(edges_mu_, sink_mu_);
    void log_edge(const EdgeLogRecord& record) EXCLUDES(sink_mu_);
    void place_locked(const RecordHeader& header, const EdgeEndpoints& ends, bool claimed) REQUIRES(placing_mu_);
    // The ids of the edges that wait for one of `uuids`, besides those.
    std::vector<std::string> waiting_partners(std::span<const std::string_view> uuids) EXCLUDES(placing_mu_);
    // A pin written ahead for an edge that the write places through a claimed id.
    Status pin_ahead(Rid edge, int64_t valid_at, std::string_view source, std::string_view target,
                     NodeIds::Ahead& ahead);
    void unplace_locked(Rid edge) REQUIRES(placing_mu_);
    bool wait_locked(const RecordHeader& header, EdgeBody body, bool log) REQUIRES(placing_mu_);  // true: placed
    bool drop_waiting_locked(Rid edge) REQUIRES(placing_mu_);                                     // true: it waited
    // Places the waiting edges that name one of `uuids` (all of them when empty) and whose nodes
    // are now known.
    void place_waiting(std::vector<std::string> uuids) EXCLUDES(placing_mu_);
    // A JSON edge whose nodes are not all known: waits, unless they came meanwhile (then placed:
    // true).
    bool wait_for_nodes(const RecordHeader& header, EdgeBody body, bool log) EXCLUDES(placing_mu_);
    std::shared_ptr<EdgeLogSink> sink() const EXCLUDES(sink_mu_);

    Adjacency& adjacency_;
    const std::string db_;

    NodeIds ids_;

    mutable Mutex sink_mu_;
    std::shared_ptr<EdgeLogSink> sink_ GUARDED_BY(sink_mu_);

    mutable SharedMutex edges_mu_;
    absl::flat_hash_map<uint64_t, EdgePlacement> edges_ GUARDED_BY(edges_mu_);

    Mutex placing_mu_ ACQUIRED_BEFORE(ids_.mu_, ids_.pins_mu_, ids_.sink_mu_, edges_mu_, sink_mu_);
    PendingEdges pending_ GUARDED_BY(placing_mu_);
    // The edges that wait, raised before a waiting edge looks for its nodes a last time: a node
    // registered meanwhile sees it and places the edge.
    std::atomic<uint64_t> waiting_{0};
};

}  // namespace orvanel::graph

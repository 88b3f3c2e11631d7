// Database: one open database, assembled by open_database and shared by reference count
// between the registry, the operations that looked it up and its background jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "coord/node_state.h"
#include "engine/file/drop_state.h"
#include "engine/file/record_locks.h"
#include "engine/file/record_time_bounds.h"
#include "engine/file/tx_buffer.h"
#include "engine/file/unseen_records.h"
#include "episode/intents.h"
#include "episode/store.h"
#include "graph/read_view.h"
#include "hnsw/ann_index.h"
#include "index/count_store.h"
#include "index/edge_adj_index.h"
#include "index/endpoint_log.h"
#include "index/property_index.h"
#include "index/property_map.h"
#include "index/rid_uuid_index.h"
#include "page/database_layout.h"
#include "store/record_store.h"

namespace orvanel::engine {

// Indexes left for the deferred structural repair: set by the open only when it deferred a
// rebuild and the background repair is allowed. The open rebuilds the node UUIDs, the edges and
// the counters itself, so the property index is the one it can leave.
struct StructuralRepairFlags {
    bool property_idx = false;

    bool any() const { return property_idx; }
    friend bool operator==(const StructuralRepairFlags&, const StructuralRepairFlags&) = default;
};

// Work the open leaves to background jobs.
struct DeferredJobFlags {
    // The vector index must be recovered or refilled on a background job.
    bool hnsw_rebuild_pending = false;
    // The record-index snapshot wants a refresh (part of the log was replayed).
    bool record_checkpoint_deferred = false;
    friend bool operator==(const DeferredJobFlags&, const DeferredJobFlags&) = default;
};

// What the open decided for each secondary index (kept for diagnostics and tests).
struct IndexRecovery {
    bool rid_uuid_ok = false;  // each: came up on its fast path
    bool edge_adj_ok = false;
    bool count_store_ok = false;
    bool property_idx_ok = false;
    bool rebuild_in_open = false;  // the failed ones were rebuilt by the boot scans
    uint64_t live_records = 0;
    // After an unclean stop, the Node records written since the node-UUID log's last durable
    // point whose bodies hold properties (only those can carry an id), read again instead of every
    // live node.
    uint64_t rid_uuid_tail_records = 0;
    // Likewise the Edge records written since the edge log's last durable point and those that
    // waited there, placed again instead of every live edge.
    uint64_t edge_tail_records = 0;
    // Likewise the records written since the property log's last durable point whose bodies hold
    // properties, indexed again instead of every live record.
    uint64_t property_tail_records = 0;
    // The vector index: restored from its node log with at least one node; refilled from the
    // vector blobs during the open; left to the background rebuild.
    bool hnsw_fast = false;
    bool hnsw_foreground = false;
    bool hnsw_deferred = false;
    uint64_t hnsw_missing_inserted = 0;  // live vector blobs a restored graph lacked, inserted again

    bool all_fast() const { return rid_uuid_ok && edge_adj_ok && count_store_ok && property_idx_ok; }
};

struct Database {
    std::string name;
    page::DatabaseLayout layout;
    std::unique_ptr<episode::EpisodeStore> episodes;
    std::shared_ptr<store::WalBackedRecordStore> records;
    uint16_t vector_dims = 64;
    // The vector index: its graph, node log and compaction task.
    std::shared_ptr<hnsw::AnnIndex> ann;
    std::unique_ptr<coord::NodeStateRollup> node_states;
    std::unique_ptr<index::CountStore> counts;
    // Holds the node UUID map and, through its edge log, the edge-adjacency persistence.
    std::unique_ptr<graph::ReadView> read_view;
    // Fed by every record write and at open; walks skip per-node time tests when they allow.
    RecordTimeBounds record_times;
    std::unique_ptr<episode::IntentRegistry> intents;
    // Transaction ids count from 1 at every open.
    std::atomic<uint64_t> next_tx_id{1};
    // The one open transaction's buffer (engine/file/ops/transactions.h).
    TxState tx;
    // Taken by every write that reads a stored record and then rewrites or deletes it, before
    // the commit gate. (The gate comes before the property lock and the endpoint log's mutex
    // too; that order is not declared here: only the declaration of a lock can state it, and
    // neither the store nor the indexes name one another.)
    RecordLocks record_locks ACQUIRED_BEFORE(records->gate(), property_index.lock);
    // Records stored but not live yet, which no other write may reach.
    UnseenRecords unseen;
    // The WAL high-water read at open (0 when unreadable).
    uint64_t wal_high_water_at_open = 0;
    // The property index behind its lock; the map's log_end is the property log it reflects.
    index::LockedPropertyMap property_index;
    // Absent when the indexes folder could not be created: that index then runs without a log.
    std::shared_ptr<index::RidUuidIndex> rid_uuid_persistence;
    std::shared_ptr<index::PropertyIndex> property_persistence;
    // The edge-adjacency persistence that the read-view's edge log writes to (also absent
    // without an indexes folder).
    std::shared_ptr<index::EdgeAdjPersistence> edge_adj_persistence;
    // What keeps edges named by ids on their endpoints through an unclean stop; the read-view
    // writes to it, and what a write needs there is durable before its record is committed. A
    // database whose log cannot be opened does not open.
    std::shared_ptr<index::EndpointLog> endpoint_log;
    bool endpoint_log_stale = false;  // the open found entries in it that are not live
    // Among them, entries written ahead of writes that never landed: their record ids may go to
    // later writes, so the database does not serve until they are gone from the file.
    bool endpoint_log_unlanded = false;
    StructuralRepairFlags repair_flags;
    // While set, the indexes named by repair_flags are incomplete: close and flush write no
    // manifest for them. The structural repair clears it once it has stamped its own.
    std::atomic<bool> repair_outstanding{false};
    // The property index may lack live records: left to the repair (or with the repair turned
    // off). Nothing may vouch for its log, nor take a value it does not list as held by none.
    bool property_index_partial() const { return repair_outstanding.load() && repair_flags.property_idx; }
    DeferredJobFlags deferred;
    IndexRecovery recovery;
    // Set by DropDatabase; writers of index files check it (see DropState).
    DropState drop_state;
    std::atomic<uint64_t> maintenance_ticks{0};  // run by the maintenance thread, for tests
    // Set until the deferred vector-index job the open left has ended, for tests: writes made
    // while it runs meet an index still being recovered, and it writes the files they write.
    std::atomic<bool> hnsw_rebuild_running{false};
};

}  // namespace orvanel::engine

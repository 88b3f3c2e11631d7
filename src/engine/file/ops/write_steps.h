// The index steps that follow every record write (single writes, commits and bulk writes) and
// every delete, so that each keeps the counters, the property index, the read-view, the
// node-UUID map and the vector index in step with the record store.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "engine/file/database.h"
#include "engine/file/tx_buffer.h"
#include "store/commit_gate.h"

namespace orvanel::engine {

// The endpoint-log entries a write's records need (graph/node_ids.h), written and synced before
// the records are committed, so that at any crash point the log holds what the records that
// landed need. Built before the write: it holds the ids the records touch until it is destroyed,
// which must come after the write's index steps ran.
class EndpointsAhead {
public:
    explicit EndpointsAhead(Database& db) : db_(db) {}
    EndpointsAhead(const EndpointsAhead&) = delete;
    EndpointsAhead& operator=(const EndpointsAhead&) = delete;
    ~EndpointsAhead();

    // One record of the write, in the order the write hands them to the store (a create's id is
    // filled in by the hook). `node_uuid` as WrittenRecord's.
    void add(const RecordHeader& header, std::span<const uint8_t> stored_body, bool created,
             std::string_view node_uuid);
    // Takes the ids' locks; called once, after every add.
    void lock();
    // The store's hook (store::BeforeCommit): `rids` are the records' ids in the order added.
    Status write(std::span<const Rid> rids);
    store::BeforeCommit hook() {
        return [this](std::span<const Rid> rids) { return write(rids); };
    }
    // The write failed after write ran: the pins it wrote stop standing for their edges.
    void failed();
    // The write's index steps ran: the ids are free again.
    void done() { locks_.release(); }

private:
    Database& db_;
    std::vector<graph::PlannedWrite> plan_;
    std::vector<size_t> record_;  // per planned entry, the record it stands for
    size_t records_ = 0;
    graph::NodeIds::IdLocks locks_;
    graph::NodeIds::Ahead ahead_;
};

// One record that the store has just written.
struct WrittenRecord {
    RecordHeader header;                   // rid set to the record's id
    std::span<const uint8_t> stored_body;  // blob included
    // A new record: counted, its edge and node UUID registered. A rewrite (an update) adds
    // property entries and moves an edge to what its new body names; the counters and the UUID
    // map keep what the create made.
    bool created = false;
    // A new Node's UUID to register; for a rewritten Node, the UUID its old body carried, which
    // its new body no longer does. Empty: none.
    std::string_view node_uuid;
};

// Under the caller's shared hold of the store's gate, so that a manifest or snapshot writer
// (which takes the gate exclusively) sees the record and all of its index entries or none:
// counts for new records, property entries, node UUIDs, then the new edges in one read-view
// batch and the rewritten ones.
// Never fails: each index logs its own failures and the next open repairs what is stale.
void index_written(Database& db, const store::CommitGate::Shared& hold, std::span<const WrittenRecord> records)
    REQUIRES_SHARED(db.records->gate());

// Under the caller's shared hold of the store's gate: the property entries of a record whose
// times were rewritten (a time tombstone moved an end that the maintenance prune may have
// passed back within the horizon), added again. Nothing else follows: a tombstone or its
// undoing never moves an edge, only a write of its body places it anew.
void index_properties_again(Database& db, const store::CommitGate::Shared& hold, const store::RawRecord& record)
    REQUIRES_SHARED(db.records->gate());

// After the hold is released: vector blobs whose body is a vector of the index's dimensions
// enter the vector index (its node log records no WAL position, and an insert is slow enough
// that it should not keep checkpoints waiting), a rewritten blob whose body is none leaves it,
// and a rewrite syncs the node log; then the node-UUID and edge logs' group commits, when enough
// appends wait; what the read-view wrote to the endpoint log is made durable
// (endpoints_durable), whose error is returned (the records stay written). The vectors are
// their records' bodies: no node-log failure fails this.
Status after_written(Database& db, std::span<const WrittenRecord> records);

// Returns once everything written to the endpoint log so far is on disk: at once, with no sync,
// when nothing waits for one. What a write needs was made durable before its records were
// committed (EndpointsAhead); this covers the unpins of its rewrites and, past the log's bound,
// rewrites the log (keep_endpoint_log_bounded).
Status endpoints_durable(Database& db);

// Puts every node-log record of the vector index on disk, with a manifest that covers them, so
// that the vectors written so far are found after any crash: the step before a reply
// acknowledges a vector that no record body holds. Nothing once the database is being dropped.
Status sync_vector_node_log(Database& db);

// The header a create stores. A new record never names a stored one (a rid in the client's
// header would make the batch write rewrite that record) and is live: the deleted flag is the
// store's own, and a create carrying it would be acknowledged and counted, yet never read back.
RecordHeader new_record_header(RecordHeader header);

// Writes the records in one log transaction with one sync, then runs every index step: a create
// always becomes a new record (a rid in its header is never used), an update rewrites the record
// its header names. The ids in input order; nothing is written on failure.
Result<std::vector<Rid>> write_pending(Database& db, std::vector<PendingWrite> writes, uint64_t subject);

// Deletes the record at once (its own log transaction) and lowers its kind's count when the
// counter counted it: a second delete of a deleted record succeeds without counting.
// RecordNotFound for an id the store never held, or holds but has not made live yet (unseen,
// see unseen_records.h): that changes nothing. The record's vector, if the index holds one,
// is no longer found, and a deleted edge is no longer walked. A deleted Node's id keeps naming
// it until another node takes the id (claimed, see graph/node_ids.h); what that wrote to the
// endpoint log the caller makes durable with endpoints_durable, once for all of its deletes.
Status delete_now(Database& db, Rid rid);

// After a record's header was rewritten in place (a time tombstone): the vector index's copy of
// it and the read-view's times of an edge follow, so searches and walks at later times no longer
// find an ended record, and give what they give after a restart.
void retime_indexes(Database& db, const RecordHeader& header);

}  // namespace orvanel::engine

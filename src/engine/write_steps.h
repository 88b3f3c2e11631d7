// The index steps that follow every record write (single writes, commits and bulk inserts), so
// that each write keeps the counters, the property index, the read-view and the node-UUID map
// in step with the record store.
#pragma once

#include <span>
#include <string_view>

#include "core/record.h"
#include "engine/database.h"
#include "store/commit_gate.h"

namespace orvanel::engine {

// One record that the store has just written.
struct WrittenRecord {
    RecordHeader header;                   // rid set to the record's id
    std::span<const uint8_t> stored_body;  // blob included
    // A new record: counted, its edge and node UUID registered. A rewrite (an update) only adds
    // property entries; the counters, the read-view and the UUID map keep what the create made.
    bool created = false;
    std::string_view node_uuid;  // a Node's UUID to register; empty: none
};

// Under the caller's shared hold of the store's gate, so that a manifest or snapshot writer
// (which takes the gate exclusively) sees the record and all of its index entries or none:
// counts for new records, property entries, node UUIDs, then the edges in one read-view batch.
// Never fails: each index logs its own failures and the next open repairs what is stale.
void index_written(Database& db, const store::CommitGate::Shared& hold,
                   std::span<const WrittenRecord> records);

// After the hold is released: new vector blobs of the index's dimensions enter the vector
// index (its node log records no WAL position, and an insert is slow enough that it should not
// keep checkpoints waiting), then the node-UUID log's group commit, when enough appends wait.
void after_written(Database& db, std::span<const WrittenRecord> records);

// Deletes the record at once (its own log transaction) and lowers its kind's count when it was
// live: a second delete of a deleted record succeeds without counting. RecordNotFound for an
// id the store never held.
Status delete_now(Database& db, Rid rid);

// The store's text of a Node's UUID: the first "id" property, when it holds a text.
std::string_view node_uuid_of(std::span<const TypedProperty> properties);

}  // namespace orvanel::engine

// Transactions and bulk insert: the buffered writes meet the store in one batch, and every index
// step runs under the same hold of the commit gate as the batch.
#include "engine/file/ops/transactions.h"

#include <absl/container/flat_hash_set.h>

#include "core/clock.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/upkeep/node_uuid.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

Result<uint64_t> begin_transaction(Database& db) {
    Lock lock(db.tx.mu);
    if (db.tx.buffer) return fail(EngineError::codec(std::string(kConcurrentTxText)));
    db.tx.buffer.emplace();
    return db.next_tx_id.fetch_add(1);
}

Status rollback_transaction(Database& db) {
    std::optional<TxBuffer> dropped;
    Lock lock(db.tx.mu);
    dropped = db.tx.take();
    return {};
}

Status commit_transaction(Database& db) {
    std::optional<TxBuffer> tx;
    {
        Lock lock(db.tx.mu);
        tx = db.tx.take();
    }
    if (!tx) return {};

    // Only a failed write fails a commit: a buffered delete of a record already gone is skipped,
    // as the acknowledged writes buffered beside it must not be lost for it.
    absl::flat_hash_set<uint64_t> deleted;
    for (Rid rid : tx->deletes) {
        if (!deleted.insert(rid.raw()).second) continue;
        if (Status done = delete_now(db, rid); !done && done.error().kind() != EngineError::Kind::RecordNotFound)
            return done;
    }

    // A record deleted in the transaction stays deleted, whichever came first.
    std::vector<PendingWrite> writes;
    std::vector<Rid> updated;
    writes.reserve(tx->writes.size());
    for (PendingWrite& w : tx->writes) {
        if (w.withdrawn) continue;
        if (w.op == PendingWrite::Op::Update) {
            if (deleted.contains(w.header.rid.raw())) continue;
            updated.push_back(w.header.rid);
        }
        writes.push_back(std::move(w));
    }
    if (writes.empty()) return endpoints_durable(db);

    // The updates take the record locks that every rewrite takes and meet the record as it
    // stands now: one deleted meanwhile stays deleted, one ended meanwhile keeps its end, and the
    // update gives it its new body and its valid_at of the update call.
    const RecordLocks::Hold locked(db.record_locks, updated);
    std::vector<PendingWrite> current;
    current.reserve(writes.size());
    for (PendingWrite& w : writes) {
        if (w.op == PendingWrite::Op::Update) {
            ORVANEL_ASSIGN(const auto stored, db.records->read(w.header.rid));
            if (!stored) continue;
            const int64_t valid_at = w.header.valid_at;
            w.header = stored->header;
            w.header.valid_at = valid_at;
            w.node_uuid = node_uuid_of_stored(*stored);
        }
        current.push_back(std::move(w));
    }
    if (current.empty()) return endpoints_durable(db);
    ORVANEL_TRY(write_pending(db, std::move(current), static_cast<uint64_t>(unix_micros_now())));
    return {};
}

Result<std::vector<Rid>> bulk_insert(Database& db, std::vector<RecordInput> input) {
    if (input.empty()) return std::vector<Rid>{};
    std::vector<PendingWrite> writes;
    writes.reserve(input.size());
    // The bodies move on: a batch holds one copy of itself on its way to the store, not two.
    for (RecordInput& in : input)
        writes.push_back(
            {PendingWrite::Op::Create, in.header, wire::store_body_without_properties(std::move(in.body)), {}});
    return write_pending(db, std::move(writes), 0);
}

}  // namespace orvanel::engine

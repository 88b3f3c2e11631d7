// Transactions and bulk insert: the buffered writes meet the store in one batch, and every index
// step runs under the same hold of the commit gate as the batch.
#include "engine/file/ops/transactions.h"

#include "core/clock.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/write_steps.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

Result<uint64_t> begin_transaction(Database& db) {
    std::lock_guard lock(db.tx.mu);
    if (db.tx.buffer) return fail(EngineError::codec(std::string(kConcurrentTxText)));
    db.tx.buffer.emplace();
    return db.next_tx_id.fetch_add(1);
}

Status rollback_transaction(Database& db) {
    std::optional<TxBuffer> dropped;
    std::lock_guard lock(db.tx.mu);
    dropped.swap(db.tx.buffer);
    return {};
}

Status commit_transaction(Database& db) {
    std::optional<TxBuffer> tx;
    {
        std::lock_guard lock(db.tx.mu);
        tx.swap(db.tx.buffer);
    }
    if (!tx) return {};

    for (Rid rid : tx->deletes) ORVANEL_TRY(delete_now(db, rid));
    if (tx->writes.empty()) return {};
    ORVANEL_TRY(write_pending(db, std::move(tx->writes), static_cast<uint64_t>(unix_micros_now())));
    return {};
}

Result<std::vector<Rid>> bulk_insert(Database& db, std::vector<RecordInput> input) {
    if (input.empty()) return std::vector<Rid>{};
    std::vector<PendingWrite> writes;
    writes.reserve(input.size());
    // The bodies move on: a batch holds one copy of itself on its way to the store, not two.
    for (RecordInput& in : input)
        writes.push_back({PendingWrite::Op::Create, in.header, wire::store_body_without_properties(std::move(in.body)), {}});
    return write_pending(db, std::move(writes), 0);
}

}  // namespace orvanel::engine

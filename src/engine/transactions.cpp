// Transactions and bulk insert: the buffered writes meet the store in one batch, and every index
// step runs under the same hold of the commit gate as the batch.
#include "engine/transactions.h"

#include "core/clock.h"
#include "engine/record_ops.h"
#include "engine/write_steps.h"
#include "store/record_frame.h"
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

namespace {

// Writes the records in one batch and runs the index steps under the same hold. `uuids` gives
// each record's node UUID to register (may be empty).
Result<std::vector<Rid>> write_and_index(Database& db, std::vector<store::RawRecord>& records,
                                         const std::vector<bool>& created,
                                         std::span<const std::string> uuids, uint64_t subject) {
    std::vector<Rid> rids;
    std::vector<WrittenRecord> written;
    {
        auto hold = db.records->gate().hold_shared();
        ORVANEL_ASSIGN(rids, db.records->write_batch(hold, records, kEngineWriter, subject));
        written.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            RecordHeader header = records[i].header;
            header.rid = rids[i];
            written.push_back({header, records[i].body, created[i],
                               uuids.empty() ? std::string_view() : uuids[i]});
        }
        index_written(db, hold, written);
    }
    after_written(db, written);
    return rids;
}

}  // namespace

Status commit_transaction(Database& db) {
    std::optional<TxBuffer> tx;
    {
        std::lock_guard lock(db.tx.mu);
        tx.swap(db.tx.buffer);
    }
    if (!tx) return {};

    for (Rid rid : tx->deletes) ORVANEL_TRY(delete_now(db, rid));
    if (tx->writes.empty()) return {};

    std::vector<store::RawRecord> records;
    std::vector<bool> created;
    std::vector<std::string> uuids;
    records.reserve(tx->writes.size());
    for (PendingWrite& w : tx->writes) {
        const bool is_create = w.op == PendingWrite::Op::Create;
        // A create is always a new record; an update rewrites the record it names.
        if (is_create) w.header.rid = Rid();
        records.push_back({w.header, std::move(w.body)});
        created.push_back(is_create);
        uuids.push_back(std::move(w.node_uuid));
    }
    ORVANEL_TRY(
        write_and_index(db, records, created, uuids, static_cast<uint64_t>(unix_micros_now())));
    return {};
}

Result<std::vector<Rid>> bulk_insert(Database& db, std::vector<RecordInput> input) {
    if (input.empty()) return std::vector<Rid>{};
    std::vector<store::RawRecord> records;
    records.reserve(input.size());
    for (const RecordInput& in : input) {
        RecordHeader h = in.header;
        h.rid = Rid();
        records.push_back({h, wire::store_body_without_properties(in.body)});
    }
    return write_and_index(db, records, std::vector<bool>(records.size(), true), {}, 0);
}

}  // namespace orvanel::engine

// Single-record writes and look-ups: record store first, then every index under the same hold
// of the store's commit gate.
#include "engine/file/ops/record_ops.h"

#include <string>

#include "core/clock.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/upkeep/node_uuid.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

// Buffers the write when a transaction is open; nullopt when none is (write it now).
Result<std::optional<Rid>> buffer_if_open(Database& db, PendingWrite& write) {
    Lock lock(db.tx.mu);
    if (!db.tx.buffer) return std::nullopt;
    ORVANEL_TRY(db.tx.buffer->make_room(held_bytes(write)));
    db.tx.buffer->writes.push_back(std::move(write));
    return db.tx.last_provisional();
}

Result<Rid> create_stored(Database& db, RecordHeader header, Bytes stored, std::string_view node_uuid) {
    header = new_record_header(header);
    PendingWrite pending{PendingWrite::Op::Create, header, std::move(stored), std::string(node_uuid)};
    ORVANEL_ASSIGN(auto provisional, buffer_if_open(db, pending));
    if (provisional) return *provisional;

    WrittenRecord written{header, pending.body, true, pending.node_uuid};
    EndpointsAhead ahead(db);
    ahead.add(header, pending.body, true, pending.node_uuid);
    ahead.lock();
    {
        store::CommitGate::Shared hold(db.records->gate());
        auto created = db.records->create(hold, header, pending.body, kEngineWriter, ahead.hook());
        if (!created) ahead.failed();
        ORVANEL_ASSIGN(written.header.rid, std::move(created));
        index_written(db, hold, {&written, 1});
    }
    ahead.done();
    ORVANEL_TRY(after_written(db, {&written, 1}));
    return written.header.rid;
}

}  // namespace

Result<Rid> create_record(Database& db, const RecordHeader& header, Bytes body) {
    return create_stored(db, header, wire::store_body_without_properties(std::move(body)), {});
}

Result<Rid> create_record_with_properties(Database& db, CreateRecordInput input) {
    ORVANEL_ASSIGN(Bytes stored, input.properties.empty()
                                     ? wire::store_body_without_properties(std::move(input.body))
                                     : wire::build_stored_body(input.header.kind, input.properties, input.body));
    // The UUID is read from the properties as every reader of the blob sees them (a repeated key
    // keeps its last value), so that a rebuild at the next open registers exactly what this
    // create did; without a copy of them, which may weigh as much as the request did.
    std::string uuid;
    if (input.header.kind == RecordKind::Node) uuid = node_uuid_of(input.properties);
    return create_stored(db, input.header, std::move(stored), uuid);
}

Result<std::optional<StoredRecord>> lookup_by_rid(const Database& db, Rid rid) {
    ORVANEL_ASSIGN(auto raw, db.records->read(rid));
    if (!raw) return std::nullopt;
    ORVANEL_ASSIGN(auto decoded, wire::decode_typed_properties(raw->body));
    return StoredRecord{raw->header, std::move(decoded.body), std::move(decoded.properties.entries)};
}

Status update_record(Database& db, Rid rid, Bytes body) {
    const RecordLocks::Hold locked(db.record_locks, rid);
    ORVANEL_ASSIGN(auto current, db.records->read(rid));
    if (!current) return fail(EngineError::record_not_found(rid));
    RecordHeader header = current->header;
    header.rid = rid;
    header.valid_at = unix_micros_now();
    // The new body carries no properties: a Node no longer carries its id.
    PendingWrite pending{PendingWrite::Op::Update, header, wire::store_body_without_properties(std::move(body)),
                         node_uuid_of_stored(*current)};
    ORVANEL_ASSIGN(auto buffered, buffer_if_open(db, pending));
    if (buffered) return {};

    const WrittenRecord written{header, pending.body, false, pending.node_uuid};
    EndpointsAhead ahead(db);
    ahead.add(header, pending.body, false, pending.node_uuid);
    ahead.lock();
    ORVANEL_TRY(ahead.write({&rid, 1}));
    {
        store::CommitGate::Shared hold(db.records->gate());
        if (auto updated = db.records->update(hold, header, pending.body, kEngineWriter); !updated) {
            ahead.failed();
            return fail(std::move(updated).error());
        }
        index_written(db, hold, {&written, 1});
    }
    ahead.done();
    return after_written(db, {&written, 1});
}

Status delete_record(Database& db, Rid rid) {
    {
        Lock lock(db.tx.mu);
        // A provisional id names a create of the open transaction or nothing at all: an
        // acknowledged delete of it must not wait for a commit that could not apply it.
        if (rid.bucket() == kProvisionalBucket) {
            if (db.tx.withdraw_create(rid)) return {};
            return fail(EngineError::record_not_found(rid));
        }
        if (db.tx.buffer) {
            ORVANEL_TRY(db.tx.buffer->make_room(kHeldDeleteBytes));
            db.tx.buffer->deletes.push_back(rid);
            return {};
        }
    }
    ORVANEL_TRY(delete_now(db, rid));
    return endpoints_durable(db);
}

}  // namespace orvanel::engine

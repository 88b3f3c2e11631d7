// Truncation, deletes by property and time tombstones.
#include "engine/file/ops/tombstone_ops.h"

#include <absl/container/flat_hash_set.h>

#include "core/clock.h"
#include "engine/property_match.h"
#include "engine/file/ops/write_steps.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

std::vector<Rid> live_ids_of_kind(Database& db, RecordKind kind) {
    std::vector<Rid> out;
    for (const RecordHeader& h : db.records->iter_live())
        if (h.kind == kind) out.push_back(h.rid);
    return out;
}

// Live at `now`: open, or ending strictly after now.
bool live_at(const RecordHeader& h, int64_t now) { return h.invalid_at == kOpenInvalidAt || h.invalid_at > now; }

}  // namespace

Result<uint64_t> truncate_kind(Database& db, RecordKind kind) {
    uint64_t deleted = 0;
    for (Rid rid : live_ids_of_kind(db, kind)) {
        ORVANEL_TRY(delete_now(db, rid));
        ++deleted;
    }
    return deleted;
}

Result<uint64_t> delete_by_property(Database& db, const DeleteByPropertyQuery& query) {
    std::vector<Rid> matched;
    for (Rid rid : live_ids_of_kind(db, query.kind)) {
        ORVANEL_ASSIGN(auto record, db.records->read(rid));
        if (!record) continue;
        auto decoded = wire::decode_typed_properties(record->body);
        if (!decoded) continue;
        if (property_matches_text(decoded->properties.entries, query.property_name, query.property_value))
            matched.push_back(rid);
    }
    uint64_t deleted = 0;
    for (Rid rid : matched) {
        ORVANEL_TRY(delete_now(db, rid));
        ++deleted;
    }
    return deleted;
}

Result<bool> tombstone_at(Database& db, Rid rid, int64_t invalid_at) {
    const auto locked = db.record_locks.lock(rid);
    ORVANEL_ASSIGN(auto record, db.records->read(rid));
    if (!record) return fail(EngineError::record_not_found(rid));
    const bool was_live = live_at(record->header, unix_micros_now());

    RecordHeader header = record->header;
    header.invalid_at = invalid_at;
    {
        auto hold = db.records->gate().hold_shared();
        ORVANEL_TRY(db.records->update(hold, header, record->body, kTombstoneAtLabel));
        if (was_live && invalid_at <= unix_micros_now()) db.counts->decrement(to_byte(header.kind));
    }
    retime_vector(db, header);
    return was_live;
}

Result<std::vector<Rid>> tombstone_at_batch(Database& db, std::span<const TombstoneItem> items) {
    const int64_t now = unix_micros_now();
    std::vector<Rid> missing;
    std::vector<store::RawRecord> batch;
    struct Lowering {
        Rid rid;
        uint8_t kind;
    };
    std::vector<Lowering> lowerings;
    std::vector<Rid> rids;
    rids.reserve(items.size());
    for (const TombstoneItem& item : items) rids.push_back(item.rid);
    const auto locked = db.record_locks.lock_all(rids);
    for (const auto& [rid, invalid_at] : items) {
        ORVANEL_ASSIGN(auto record, db.records->read(rid));
        if (!record) {
            missing.push_back(rid);
            continue;
        }
        // Every item is judged against the record as it stood before the batch.
        if (live_at(record->header, now) && invalid_at <= now)
            lowerings.push_back({rid, to_byte(record->header.kind)});
        record->header.invalid_at = invalid_at;
        batch.push_back(std::move(*record));
    }
    if (batch.empty()) return missing;

    {
        auto hold = db.records->gate().hold_shared();
        ORVANEL_TRY(db.records->write_batch(hold, batch, kTombstoneAtBatchLabel, 0));
        // One record ends once, however often the batch lists it.
        absl::flat_hash_set<uint64_t> lowered;
        for (const Lowering& l : lowerings)
            if (lowered.insert(l.rid.raw()).second) db.counts->decrement(l.kind);
    }
    // In batch order: a record listed twice keeps the later time, as the store does.
    for (const store::RawRecord& r : batch) retime_vector(db, r.header);
    return missing;
}

}  // namespace orvanel::engine

// Truncation, deletes by property and time tombstones.
#include "engine/file/ops/tombstone_ops.h"

#include "core/clock.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/settings.h"
#include "engine/live_count.h"
#include "engine/property_match.h"
#include "engine/tombstone_batch.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

constexpr uint64_t kTombstoneHeldCopies = 3;

std::vector<Rid> live_ids_of_kind(Database& db, RecordKind kind) {
    std::vector<Rid> out;
    for (const RecordHeader& h : db.records->iter_live())
        if (h.kind == kind) out.push_back(h.rid);
    return out;
}

// Live at `now`: open, or ending strictly after now.
bool live_at(const RecordHeader& h, int64_t now) {
    return h.invalid_at == kOpenInvalidAt || h.invalid_at > now;
}

// The counter's change for a header rewritten from `before` to `after`: -1, 0 or +1.
int count_change(const RecordHeader& before, const RecordHeader& after) {
    return int{counted_as_live(after)} - int{counted_as_live(before)};
}

void apply_count_change(Database& db, RecordKind kind, int change) {
    if (change > 0) db.counts->increment(to_byte(kind));
    if (change < 0) db.counts->decrement(to_byte(kind));
}

// The maintenance prune drops the property entries of a record whose validity ended before the
// hot horizon. A rewrite that moves the end forward again puts them back; a record whose old end
// no prune could have reached has kept them.
bool may_have_been_pruned(const RecordHeader& before, const RecordHeader& after, int64_t now) {
    const RamTierSettings& tier = load_ram_tier_settings();
    if (!tier.ram_tier_enabled || before.invalid_at == kOpenInvalidAt) return false;
    const int64_t cutoff = tier.cutoff(now);
    return before.invalid_at < cutoff && (after.invalid_at == kOpenInvalidAt || after.invalid_at >= cutoff);
}

}  // namespace

Result<uint64_t> truncate_kind(Database& db, RecordKind kind) {
    uint64_t deleted = 0;
    for (Rid rid : live_ids_of_kind(db, kind)) {
        ORVANEL_TRY(delete_now(db, rid));
        ++deleted;
    }
    ORVANEL_TRY(endpoints_durable(db));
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
    ORVANEL_TRY(endpoints_durable(db));
    return deleted;
}

Result<bool> tombstone_at(Database& db, Rid rid, int64_t invalid_at) {
    const RecordLocks::Hold locked(db.record_locks, rid);
    ORVANEL_ASSIGN(auto record, db.records->read(rid));
    if (!record) return fail(EngineError::record_not_found(rid));
    const bool was_live = live_at(record->header, unix_micros_now());

    const RecordHeader before = record->header;
    record->header.invalid_at = invalid_at;
    const RecordHeader& header = record->header;
    {
        store::CommitGate::Shared hold(db.records->gate());
        ORVANEL_TRY(db.records->update(hold, header, record->body, kTombstoneAtLabel));
        apply_count_change(db, header.kind, count_change(before, header));
        if (may_have_been_pruned(before, header, unix_micros_now())) index_properties_again(db, hold, *record);
    }
    retime_indexes(db, header);
    ORVANEL_TRY(endpoints_durable(db));
    return was_live;
}

Result<std::vector<Rid>> tombstone_at_batch(Database& db, std::span<const TombstoneItem> items, RequestMemory& memory) {
    const int64_t now = unix_micros_now();
    TombstoneBatch plan(items);
    std::vector<Rid> rids;
    rids.reserve(plan.records().size());
    for (const TombstoneItem& record : plan.records()) rids.push_back(record.rid);
    const RecordLocks::Hold locked(db.record_locks, rids);

    // Every record is read whole and written back whole: their stored sizes, three times over
    // (the records read, and the pages they are read from and written to, held until the batch
    // returns), are taken from the budget before any is read (the locks keep them). The log
    // writes the bodies from the records read: it adds no copy.
    uint64_t stored = 0;
    for (Rid rid : rids) {
        const auto entry = db.records->record_index().find(rid.raw());
        if (entry && entry->live()) stored += entry->frame_len;
    }
    const auto held = memory.take(stored * kTombstoneHeldCopies);
    if (!held)
        return fail(EngineError::resource_exhausted(request_memory_full_text(kTombstoneAtBatchRpc, memory.limit())));

    std::vector<store::RawRecord> batch;
    std::vector<RecordHeader> before;
    for (size_t i = 0; i < rids.size(); ++i) {
        ORVANEL_ASSIGN(auto record, db.records->read(rids[i]));
        if (!record) {
            plan.skip(i);
            continue;
        }
        before.push_back(record->header);
        record->header.invalid_at = plan.records()[i].invalid_at;
        batch.push_back(std::move(*record));
    }
    if (batch.empty()) return plan.skipped_items();

    {
        store::CommitGate::Shared hold(db.records->gate());
        ORVANEL_TRY(db.records->write_batch(hold, batch, kTombstoneAtBatchLabel, 0));
        for (size_t i = 0; i < batch.size(); ++i) {
            const RecordHeader& after = batch[i].header;
            apply_count_change(db, after.kind, count_change(before[i], after));
            if (may_have_been_pruned(before[i], after, now)) index_properties_again(db, hold, batch[i]);
        }
    }
    for (const store::RawRecord& r : batch) retime_indexes(db, r.header);
    ORVANEL_TRY(endpoints_durable(db));
    return plan.skipped_items();
}

}  // namespace orvanel::engine

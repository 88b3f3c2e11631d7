// Truncation, deletes by property and time tombstones.
#include "engine/file/ops/tombstone_ops.h"

#include <absl/container/flat_hash_map.h>

#include "core/clock.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/settings.h"
#include "engine/live_count.h"
#include "engine/property_match.h"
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
        apply_count_change(db, header.kind, count_change(record->header, header));
        if (may_have_been_pruned(record->header, header, unix_micros_now())) {
            const WrittenRecord revived{
                .header = header, .stored_body = record->body, .created = false, .node_uuid = {}};
            index_written(db, hold, {&revived, 1});
        }
    }
    retime_indexes(db, header);
    return was_live;
}

Result<std::vector<Rid>> tombstone_at_batch(Database& db, std::span<const TombstoneItem> items) {
    const int64_t now = unix_micros_now();
    std::vector<Rid> missing;
    std::vector<store::RawRecord> batch;
    // Per record, its header before the batch and the batch item that ends in the store (the
    // last one that names it).
    struct Rewrite {
        RecordHeader before;
        size_t last = 0;
    };
    absl::flat_hash_map<uint64_t, Rewrite> rewrites;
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
        // Every item is read as the record stood before the batch.
        rewrites.try_emplace(rid.raw(), Rewrite{record->header}).first->second.last = batch.size();
        record->header.invalid_at = invalid_at;
        batch.push_back(std::move(*record));
    }
    if (batch.empty()) return missing;

    {
        auto hold = db.records->gate().hold_shared();
        ORVANEL_TRY(db.records->write_batch(hold, batch, kTombstoneAtBatchLabel, 0));
        // Each record once, from its header before the batch to the one the store keeps.
        std::vector<WrittenRecord> revived;
        for (const auto& [rid, rewrite] : rewrites) {
            const store::RawRecord& after = batch[rewrite.last];
            apply_count_change(db, after.header.kind, count_change(rewrite.before, after.header));
            if (may_have_been_pruned(rewrite.before, after.header, now))
                revived.push_back(
                    {.header = after.header, .stored_body = after.body, .created = false, .node_uuid = {}});
        }
        index_written(db, hold, revived);
    }
    // In batch order: a record listed twice keeps the later time, as the store does.
    for (const store::RawRecord& r : batch) retime_indexes(db, r.header);
    return missing;
}

}  // namespace orvanel::engine

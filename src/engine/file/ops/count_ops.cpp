// Counts by kind: counter read or record-index scan.
#include "engine/file/ops/count_ops.h"

#include <chrono>
#include <vector>

#include "core/clock.h"
#include "engine/property_match.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

// Answers a plain live count from the per-kind counter and sends a count with a time or a filter
// to the scan, naming the source and the elapsed time in the result. The scan tests headers under
// the record index's read view; without a filter that pass is the whole count, and with one it
// only collects ids, which are then read, decoded and matched with the view released.
Result<CountResult> count_records(Database& db, const CountQuery& query) {
    const auto start = MonoClock::now();
    CountResult result;
    if (query.as_of == 0 && !query.filter) {
        result.count = db.counts->get(to_byte(query.kind));
        result.source = CountSource::Counter;
    } else {
        ORVANEL_ASSIGN(result.count, count_records_scan(db, query.kind, query.as_of, query.filter));
        result.source = CountSource::Scan;
    }
    result.elapsed_micros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - start).count());
    return result;
}

Result<uint64_t> count_records_scan(Database& db, RecordKind kind, int64_t as_of,
                                    const std::optional<PropertyFilter>& filter) {
    // as_of 0 asks for the latest state, so kOpenInvalidAt takes its place in the visibility test;
    // any other value is used as given.
    const int64_t t = as_of == 0 ? kOpenInvalidAt : as_of;
    const uint8_t kind_byte = to_byte(kind);
    if (kind_byte == 0) return 0;  // entries of kind byte 0 are never live records

    // Under the lock only the header test runs; records are read after it is released.
    uint64_t visible = 0;
    std::vector<Rid> candidates;
    {
        auto view = db.records->record_index().read();
        for (const auto& [id, entry] : view.map()) {
            const RecordHeader& h = entry.header;
            // A deleted record is left out whatever as_of is, even a time before its deletion.
            if (h.deleted() || to_byte(h.kind) != kind_byte || !h.visible_at(t)) continue;
            ++visible;
            if (filter) candidates.push_back(Rid(id));
        }
    }
    if (!filter) return visible;

    uint64_t count = 0;
    for (Rid rid : candidates) {
        ORVANEL_ASSIGN(auto record, db.records->read(rid));
        // The view is no longer held, so the store may have changed since the pass; an id that
        // yields no record is skipped, while a failed read or decode ends the count.
        if (!record) continue;
        ORVANEL_ASSIGN(auto decoded, wire::decode_typed_properties(record->body));
        if (property_matches_typed(decoded.properties.entries, filter->key, filter->value)) ++count;
    }
    return count;
}

}  // namespace orvanel::engine

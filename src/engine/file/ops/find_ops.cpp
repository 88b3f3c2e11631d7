// Property finds: candidate choice, then read, time filter, decode and match per candidate.
#include "engine/file/ops/find_ops.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "engine/property_match.h"
#include "index/property_hash.h"
#include "index/property_map.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

// Finds records by a property value in two stages: a source yields candidate ids in ascending
// batches, and each candidate is then read and checked against the full query. The source is
// either the property index or a walk over the record index, chosen once when the find is opened
// and kept for all its chunks. A cursor carries the position between chunks, calling back for more
// ids and for the check of each one. Locks are held only while ids are gathered, so the check on
// the record itself decides what matches.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

index::PropertyKeyView index_key(const FindByPropertyQuery& q) {
    return index::property_key(to_byte(q.kind), q.property_name, as_text(q.property_value));
}

// A walk's candidates: every id of the kind, deleted ones aside.
template <typename Each>
void each_walk_candidate(Database& db, RecordKind kind, Each each) {
    const auto view = db.records->record_index().read();
    for (const auto& [id, entry] : view.map())
        if (entry.header.kind == kind && entry.live()) each(id);
}

CandidateBatch gather_from_index(Database& db, const FindByPropertyQuery& q, uint64_t from, uint64_t ceiling,
                                 size_t most) {
    // kGatherBatch caps the ids taken under one hold of the shared lock, however many the caller
    // wants; the walk uses the same constant as a minimum instead.
    const size_t batch = std::min(most, kGatherBatch);
    CandidateBatch out;
    SharedLock lock(db.property_index.lock);
    out.ids = db.property_index.map.lookup_range(index_key(q), from, ceiling, batch);
    // A short batch proves the range is exhausted. A full one may have ended exactly at the last
    // id, so it is not marked last and a further gather can come back empty.
    out.last = out.ids.size() < batch;
    return out;
}

// The record index keeps no order: each gather is a pass over it, so it gathers a whole batch,
// the smallest ids from `from` on (kept in a max-heap), which the cursor may keep for later
// chunks: a whole find gathers every candidate in one pass.
CandidateBatch gather_from_walk(Database& db, RecordKind kind, uint64_t from, uint64_t ceiling, size_t most) {
    const size_t batch = std::max(most, kGatherBatch);
    CandidateBatch out;
    out.lasting = true;
    auto& heap = out.ids;
    bool more = false;
    each_walk_candidate(db, kind, [&](uint64_t id) {
        if (id < from || id > ceiling) return;
        if (heap.size() < batch) {
            heap.push_back(id);
            std::push_heap(heap.begin(), heap.end());
            return;
        }
        // Set for an id that is dropped as well as for one that displaces another: either way an
        // id in the range stays out of this batch, so it cannot be the last.
        more = true;
        // The front is the largest id kept. With a batch of 3 and ids 9, 4, 7, 2, the heap fills
        // with 9, 4, 7; then 2 replaces 9, and the sorted result is 2, 4, 7 with more to come.
        if (id >= heap.front()) return;
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = id;
        std::push_heap(heap.begin(), heap.end());
    });
    std::sort_heap(heap.begin(), heap.end());
    out.last = !more;
    return out;
}

std::optional<uint64_t> highest_walk_candidate(Database& db, RecordKind kind) {
    std::optional<uint64_t> highest;
    // Starting from 0 lets the first candidate win whatever its id; with no candidate the result
    // stays empty, which differs from an id of 0.
    each_walk_candidate(db, kind, [&](uint64_t id) { highest = std::max(highest.value_or(0), id); });
    return highest;
}

}  // namespace

// Picks the property index only when it can answer the query. The indexable test comes first
// because it holds with the RAM tier on or off; after it, a disabled tier means the index, and an
// enabled one compares the query's time with the cutoff.
FindSource choose_find_source(const FindByPropertyQuery& query, const RamTierSettings& tier, int64_t now_micros) {
    // The index never holds such pairs: asking it would miss every match.
    if (!index::is_indexable(query.property_name, as_text(query.property_value))) return FindSource::RecordWalk;
    if (!tier.ram_tier_enabled) return FindSource::PropertyIndex;
    const int64_t cutoff = tier.cutoff(now_micros);
    switch (query.time_scope.kind) {
        case TimeScope::Kind::Overlap:
            // The start of the window decides, and the cutoff itself still counts as inside: with
            // a cutoff of 1000, a window from 1000 uses the index and one from 999 walks the
            // records.
            return query.time_scope.from_micros >= cutoff ? FindSource::PropertyIndex : FindSource::RecordWalk;
        case TimeScope::Kind::AllTime:
            return FindSource::RecordWalk;
        case TimeScope::Kind::AsOf:
        case TimeScope::Kind::NotGiven:
            break;
    }
    return query.as_of >= cutoff ? FindSource::PropertyIndex : FindSource::RecordWalk;
}

Result<std::vector<StoredRecord>> find_by_property(Database& db, const FindByPropertyQuery& query) {
    return find_by_property(db, query, load_ram_tier_settings(), unix_micros_now());
}

Result<std::vector<StoredRecord>> find_by_property(Database& db, const FindByPropertyQuery& query,
                                                   const RamTierSettings& tier, int64_t now_micros) {
    // Settings and clock are fixed by the caller, so the whole find is judged against one cutoff;
    // the chunk must get the source and cursor of this same open.
    FindOpen opened = open_find(db, query, tier, now_micros);
    return find_chunk(db, query, opened.source, opened.cursor, ChunkBound{});
}

// Opens the cursor with the query's limit and the highest candidate id of the chosen source, or
// none when the source has no candidate. The source is returned with the cursor because find_chunk
// has to gather from that same one.
FindOpen open_find(Database& db, const FindByPropertyQuery& query, const RamTierSettings& tier, int64_t now_micros) {
    FindOpen out;
    out.source = choose_find_source(query, tier, now_micros);
    std::optional<uint64_t> highest;
    if (out.source == FindSource::PropertyIndex) {
        SharedLock lock(db.property_index.lock);
        highest = db.property_index.map.highest(index_key(query));
    } else {
        highest = highest_walk_candidate(db, query.kind);
    }
    out.cursor = FindCursor::open(highest, query.limit);
    return out;
}

Result<std::vector<StoredRecord>> find_chunk(Database& db, const FindByPropertyQuery& query, FindSource source,
                                             FindCursor& cursor, ChunkBound bound) {
    // The source's lock is let go of before the candidates are read: record reads may wait on
    // the disk, and writers wait for the property lock.
    auto gather = [&](uint64_t from, uint64_t ceiling, size_t most) -> Result<CandidateBatch> {
        if (source == FindSource::PropertyIndex) return gather_from_index(db, query, from, ceiling, most);
        return gather_from_walk(db, query.kind, from, ceiling, most);
    };
    const std::string_view value = as_text(query.property_value);
    return cursor.chunk(bound, gather, [&](uint64_t id) -> Result<std::optional<StoredRecord>> {
        ORVANEL_ASSIGN(auto record, db.records->read(Rid(id)));
        if (!record) return std::nullopt;
        // Kind and time are tested on the record just read: the walk filters by kind and liveness
        // only, the index lookup takes no time, and either may be out of date once its lock is
        // released.
        if (record->header.kind != query.kind || !in_time_scope(record->header, query)) return std::nullopt;
        auto decoded = wire::decode_typed_properties(record->body);
        // A body that does not decode drops this candidate and the find goes on, unlike a failed
        // read, which is returned as an error; count_records_scan fails on both.
        if (!decoded) return std::nullopt;
        const auto& props = decoded->properties.entries;
        if (!property_matches_text(props, query.property_name, value)) return std::nullopt;
        // With no extra predicates this is true, so the main property alone decides.
        const bool all_extra =
            std::all_of(query.extra_predicates.begin(), query.extra_predicates.end(),
                        [&](const auto& p) { return property_matches_text(props, p.first, as_text(p.second)); });
        if (!all_extra) return std::nullopt;

        // The moves start here, and props refers to the entries inside decoded, so all matching
        // has to be finished before this point.
        StoredRecord found{.header = record->header, .body = std::move(decoded->body), .properties = {}};
        if (query.projection.empty()) {
            found.properties = std::move(decoded->properties.entries);
        } else {
            // Kept properties stay in the record's order, not the projection's, and a projected
            // name the record lacks is simply absent. The matched property is returned only if the
            // projection names it.
            for (auto& p : decoded->properties.entries)
                if (std::find(query.projection.begin(), query.projection.end(), p.key) != query.projection.end())
                    found.properties.push_back(std::move(p));
        }
        return found;
    });
}

}  // namespace orvanel::engine

// The in-memory engine's scans over its records in ascending rid order: counts, finds and
// deletes by property, truncation, timelines and the traversals (no adjacency is kept).
#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/memory/mock_engine.h"
#include "engine/property_match.h"

namespace orvanel::engine {

namespace {

int64_t latest_if_zero(int64_t as_of) {
    return as_of == 0 ? kLatestAsOf : as_of;
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<CountResult> MockEngine::count_records(CountQuery query) {
    const auto started = MonoClock::now();
    CountResult result;
    const uint8_t k = to_byte(query.kind);
    if (query.as_of == 0 && !query.filter) {
        result.count = k < kind_counts_.size() ? kind_counts_[k].load(std::memory_order_relaxed) : 0;
        result.source = CountSource::Counter;
    } else {
        const int64_t t = latest_if_zero(query.as_of);
        static const std::vector<TypedProperty> kNone;
        SharedLock records(records_mu_);
        SharedLock props(properties_mu_);
        for (const auto& [rid, record] : records_) {
            if (record.header.kind != query.kind || !record.header.visible_at(t)) continue;
            if (query.filter) {
                auto p = properties_.find(rid);
                if (!property_matches_typed(p == properties_.end() ? kNone : p->second, query.filter->key,
                                            query.filter->value))
                    continue;
            }
            ++result.count;
        }
        result.source = CountSource::Scan;
    }
    result.elapsed_micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - started).count());
    return result;
}

// Extra predicates and the projection are not applied: every found record carries all its
// properties.
Result<std::vector<StoredRecord>> MockEngine::find_by_property(FindByPropertyQuery query) {
    FindCursor cursor = open_find_cursor(query);
    return find_chunk(query, cursor, ChunkBound{});
}

// The candidates are the records of the kind; new ones take ids past every one there is, so
// the highest id at the open is the ceiling.
FindCursor MockEngine::open_find_cursor(const FindByPropertyQuery& query) const {
    SharedLock records(records_mu_);
    return FindCursor::open(records_.empty() ? std::nullopt : std::optional(records_.rbegin()->first), query.limit);
}

Result<std::vector<StoredRecord>> MockEngine::find_chunk(const FindByPropertyQuery& query, FindCursor& cursor,
                                                         ChunkBound bound) const {
    SharedLock records(records_mu_);
    SharedLock props(properties_mu_);
    // The lock analysis checks the callbacks apart, as if no lock were held: they read through these.
    const auto* held_records = &records_;
    const auto* held_properties = &properties_;
    auto gather = [&](uint64_t from, uint64_t ceiling, size_t most) -> Result<CandidateBatch> {
        CandidateBatch out;
        const size_t batch = std::min(most, kGatherBatch);
        auto it = held_records->lower_bound(from);
        for (; it != held_records->end() && it->first <= ceiling && out.ids.size() < batch; ++it)
            if (it->second.header.kind == query.kind) out.ids.push_back(it->first);
        out.last = it == held_records->end() || it->first > ceiling;
        return out;
    };
    return cursor.chunk(bound, gather, [&](uint64_t rid) -> Result<std::optional<StoredRecord>> {
        auto r = held_records->find(rid);
        if (r == held_records->end() || r->second.header.kind != query.kind || !in_time_scope(r->second.header, query))
            return std::nullopt;
        auto p = held_properties->find(rid);
        if (p == held_properties->end() ||
            !property_matches_text(p->second, query.property_name, as_text(query.property_value)))
            return std::nullopt;
        return StoredRecord{r->second.header, r->second.body, p->second};
    });
}

Result<std::unique_ptr<FindReader>> MockEngine::open_find(FindByPropertyQuery query) {
    FindCursor cursor = open_find_cursor(query);
    return cursor_reader(
        std::move(query), std::move(cursor),
        [this](const FindByPropertyQuery& q, FindCursor& c, ChunkBound bound) { return find_chunk(q, c, bound); });
}

// Whatever its times say: the match alone decides.
Result<uint64_t> MockEngine::delete_by_property(DeleteByPropertyQuery query) {
    std::vector<Rid> matched;
    {
        SharedLock records(records_mu_);
        SharedLock props(properties_mu_);
        for (const auto& [rid, record] : records_) {
            if (record.header.kind != query.kind) continue;
            auto p = properties_.find(rid);
            if (p != properties_.end() && property_matches_text(p->second, query.property_name, query.property_value))
                matched.push_back(Rid(rid));
        }
    }
    for (Rid rid : matched) ORVANEL_TRY(delete_record(rid));
    return matched.size();
}

Result<uint64_t> MockEngine::truncate_kind(RecordKind kind) {
    std::vector<Rid> matched;
    {
        SharedLock records(records_mu_);
        for (const auto& [rid, record] : records_)
            if (record.header.kind == kind) matched.push_back(Rid(rid));
    }
    for (Rid rid : matched) ORVANEL_TRY(delete_record(rid));
    return matched.size();
}

// There is no history: an update changes the one version's body in place.
Result<std::vector<TimelineVersion>> MockEngine::get_timeline(Rid rid, int64_t from_micros, int64_t to_micros) {
    std::vector<TimelineVersion> out;
    SharedLock records(records_mu_);
    auto it = records_.find(rid.raw());
    if (it == records_.end()) return out;
    const RecordHeader& h = it->second.header;
    if (h.valid_at < from_micros || h.valid_at > to_micros) return out;
    out.push_back(TimelineVersion{h, it->second.body});
    return out;
}

Result<std::vector<StoredRecord>> MockEngine::traverse(Rid, std::vector<std::string>, int64_t, uint32_t) {
    return std::vector<StoredRecord>{};
}

// Only the start record, and only when the walk may stop at hop 0; no edge is followed.
Result<WalkResult> MockEngine::traverse_walk(TraversalQuery query) {
    WalkResult result;
    if (query.min_hops == 0) {
        if (auto start = lookup_by_rid(query.start_rid); start && *start)
            result.visits.push_back(WalkVisit{std::move(**start), 0, std::nullopt});
    }
    if (query.explain) {
        WalkReport report;
        report.max_hops = 0;  // no hop is walked
        report.direction = query.direction;
        report.edge_types = std::move(query.edge_types);
        report.scanned_total = result.visits.size();  // what it looked at: the rows it returns
        result.report = std::move(report);
    }
    return result;
}

}  // namespace orvanel::engine

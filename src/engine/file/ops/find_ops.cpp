// Property finds: candidate choice, then read, time filter, decode and match per candidate.
#include "engine/file/ops/find_ops.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "core/clock.h"
#include "engine/property_match.h"
#include "index/property_hash.h"
#include "index/property_map.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<uint64_t> index_candidates(Database& db, const FindByPropertyQuery& q) {
    const auto key = index::property_key(to_byte(q.kind), q.property_name, as_text(q.property_value));
    SharedLock lock(db.property_index.lock);
    return db.property_index.map.lookup(key);
}

std::vector<uint64_t> walk_candidates(Database& db) {
    std::vector<Rid> rids = db.records->all_rids();
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid r : rids) out.push_back(r.raw());
    return out;
}

}  // namespace

FindSource choose_find_source(const FindByPropertyQuery& query, const RamTierSettings& tier, int64_t now_micros) {
    // The index never holds such pairs: asking it would miss every match.
    if (!index::is_indexable(query.property_name, as_text(query.property_value))) return FindSource::RecordWalk;
    if (!tier.ram_tier_enabled) return FindSource::PropertyIndex;
    const int64_t cutoff = tier.cutoff(now_micros);
    switch (query.time_scope.kind) {
        case TimeScope::Kind::Overlap:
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
    ORVANEL_ASSIGN(auto candidates, find_candidates(db, query, tier, now_micros));
    return find_chunk(db, query, candidates, ChunkBound{});
}

Result<FindCandidates> find_candidates(Database& db, const FindByPropertyQuery& query, const RamTierSettings& tier,
                                       int64_t now_micros) {
    FindCandidates out;
    out.rids = choose_find_source(query, tier, now_micros) == FindSource::PropertyIndex ? index_candidates(db, query)
                                                                                        : walk_candidates(db);
    std::sort(out.rids.begin(), out.rids.end());
    out.limit = query.limit;
    return out;
}

Result<std::vector<StoredRecord>> find_chunk(Database& db, const FindByPropertyQuery& query, FindCandidates& candidates,
                                             ChunkBound bound) {
    const std::string_view value = as_text(query.property_value);
    return candidates.chunk(bound, [&](uint64_t id) -> Result<std::optional<StoredRecord>> {
        ORVANEL_ASSIGN(auto record, db.records->read(Rid(id)));
        if (!record) return std::nullopt;
        if (record->header.kind != query.kind || !in_time_scope(record->header, query)) return std::nullopt;
        auto decoded = wire::decode_typed_properties(record->body);
        if (!decoded) return std::nullopt;
        const auto& props = decoded->properties.entries;
        if (!property_matches_text(props, query.property_name, value)) return std::nullopt;
        const bool all_extra =
            std::all_of(query.extra_predicates.begin(), query.extra_predicates.end(),
                        [&](const auto& p) { return property_matches_text(props, p.first, as_text(p.second)); });
        if (!all_extra) return std::nullopt;

        StoredRecord found{.header = record->header, .body = std::move(decoded->body), .properties = {}};
        if (query.projection.empty()) {
            found.properties = std::move(decoded->properties.entries);
        } else {
            for (auto& p : decoded->properties.entries)
                if (std::find(query.projection.begin(), query.projection.end(), p.key) != query.projection.end())
                    found.properties.push_back(std::move(p));
        }
        return found;
    });
}

}  // namespace orvanel::engine

/*
 * Converts episode records and node-state roll-up rows into the values the engine replies with.
 * For a chain, records are pulled from a walk one at a time, converted and weighed until the
 * chunk's bound is met; the walk carries the position from one chunk to the next. For co-change,
 * the query's time bounds become a span in microseconds, then a duration in nanoseconds that the
 * roll-up is asked with.
 */
#include "engine/episode_rows.h"

#include <chrono>
#include <limits>
#include <utility>

#include "engine/episode_chain_reader.h"

namespace orvanel::engine {

namespace {

std::vector<Rid> typed_rids(const std::vector<uint64_t>& rids) {
    std::vector<Rid> out;
    out.reserve(rids.size());
    for (uint64_t r : rids) out.emplace_back(r);
    return out;
}

// The roll-up takes its window in nanoseconds; a window beyond their range means "all of it".
std::chrono::nanoseconds window_duration(int64_t micros) {
    // The multiplication by 1000 fits up to 9223372036854775 microseconds, about 292 years;
    // anything longer would overflow in the conversion below.
    constexpr int64_t kMaxMicros = std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000;
    if (micros > kMaxMicros) return std::chrono::nanoseconds::max();
    return std::chrono::microseconds(micros);
}

}  // namespace

ChainEpisode chain_episode_of(episode::EpisodeRecord r) {
    ChainEpisode e;
    e.id = r.ulid;
    e.parent = r.parent_ulid;
    e.intent = r.intent;
    e.conflict_class = r.conflict_class;
    e.actor = std::move(r.actor);
    e.subject_rids = typed_rids(r.subject_rids);
    e.propagation_rids = typed_rids(r.propagation_rids);
    e.valid_from = r.header.valid_at;
    e.record_trailer = r.trailer;
    return e;
}

// Counts only the parts that vary in length, not the fixed-size fields.
size_t chain_weight(const ChainEpisode& episode) {
    return episode.actor.size() + sizeof(Rid) * (episode.subject_rids.size() + episode.propagation_rids.size());
}

std::vector<ChainEpisode> chain_chunk(episode::ChainWalk& walk, const episode::ChainLookup& find, ChunkBound bound) {
    std::vector<ChainEpisode> out;
    size_t bytes = 0;
    // Bytes are tested before a row is taken, so the last row may pass the bound: with 100 bytes
    // and rows of 60, two rows come out. A single oversized row still gets through, so the walk
    // advances.
    while (out.size() < bound.items && bytes < bound.bytes) {
        auto record = walk.next(find);
        if (!record) break;
        out.push_back(chain_episode_of(std::move(*record)));
        bytes += chain_weight(out.back());
    }
    return out;
}

std::optional<int64_t> co_change_window_micros(int64_t since_micros, std::optional<int64_t> until_micros) {
    // The smallest since value stands for no lower bound.
    if (!until_micros || since_micros == std::numeric_limits<int64_t>::min()) return std::nullopt;
    int64_t span = 0;
    // A span past the signed range is positive and wider than any time the roll-up holds.
    if (__builtin_sub_overflow(*until_micros, since_micros, &span))
        return *until_micros > since_micros ? std::optional<int64_t>(std::numeric_limits<int64_t>::max())
                                            : std::nullopt;
    // Equal or reversed bounds give no window, not an empty one.
    if (span <= 0) return std::nullopt;
    return span;
}

CoChangeContext co_change_context(const coord::NodeStateRollup& rollup, const CoChangeQuery& query) {
    std::optional<std::chrono::nanoseconds> window;
    if (auto micros = co_change_window_micros(query.since_micros, query.until_micros))
        window = window_duration(*micros);
    const auto rows = rollup.co_change_context(query.rid.raw(), query.top_n, window, query.min_score);
    CoChangeContext out;
    out.recent_event_count = rollup.recent_event_count(query.rid.raw());
    out.partners.reserve(rows.size());
    for (const auto& row : rows) {
        // The third field may hold microseconds in one row and an event id in another, so it does
        // not order partners reliably.
        out.partners.push_back(CoChangeEntry{Rid(row.rid), row.count,
                                             row.last_micros == 0 ? int64_t{row.newest_event} : row.last_micros,
                                             static_cast<float>(row.raw_count)});
    }
    return out;
}

}  // namespace orvanel::engine

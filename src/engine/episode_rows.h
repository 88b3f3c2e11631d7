// The episode values both engines hand out, made from the episode module's records, summaries
// and node-state roll-up in one way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coord/node_state.h"
#include "core/u128.h"
#include "engine/episode_query_reader.h"
#include "engine/queries.h"
#include "engine/values.h"
#include "episode/index.h"
#include "episode/query.h"
#include "episode/record.h"
#include "episode/ulid.h"

namespace orvanel::engine {

inline std::vector<uint64_t> raw_rids(const std::vector<Rid>& rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid r : rids) out.push_back(r.raw());
    return out;
}

// The reply row of one listed or queried episode.
inline EpisodeRow episode_row_of(const episode::EpisodeSummary& s) {
    return EpisodeRow{s.ulid,  s.actor, s.valid_from_micros, s.episode_id, static_cast<ConflictClass>(s.conflict_class),
                      s.intent};
}

// The reply page of one query page.
inline EpisodePage episode_page_of(const episode::EpisodeQueryPage& page) {
    EpisodePage out;
    out.rows.reserve(page.rows.size());
    for (const auto& s : page.rows) out.rows.push_back(episode_row_of(s));
    out.next_after = page.next_after;
    return out;
}

// The chunked reader of a query page both engines hand out: `with_index(f)` runs
// f(const episode::EpisodeIndex&) under the index's read lock and answers its Result.
template <typename WithIndex>
std::unique_ptr<EpisodeQueryReader> episode_query_reader(episode::EpisodeQueryIds page, WithIndex with_index) {
    return std::make_unique<EpisodeQueryReader>(
        std::move(page.ids), page.next_after,
        [with_index = std::move(with_index)](std::span<const U128> ids, size_t& at,
                                             ChunkBound bound) mutable -> Result<std::vector<EpisodeRow>> {
            return with_index([&](const episode::EpisodeIndex& index) -> Result<std::vector<EpisodeRow>> {
                std::vector<EpisodeRow> out;
                for (const auto& s : episode::episode_rows(index, ids, at, bound.items, bound.bytes))
                    out.push_back(episode_row_of(s));
                return out;
            });
        });
}

// One row of a chain walk.
ChainEpisode chain_episode_of(episode::EpisodeRecord r);

// The co-change window: until - since when both bounds are given and the span is positive.
std::optional<int64_t> co_change_window_micros(int64_t since_micros, std::optional<int64_t> until_micros);

// The roll-up's co-change rows for the query's node (top_n passed as given), each with its
// count as the score and the node's newest event id where it kept no time, and the node's
// recent event count.
CoChangeContext co_change_context(const coord::NodeStateRollup& rollup, const CoChangeQuery& query);

}  // namespace orvanel::engine

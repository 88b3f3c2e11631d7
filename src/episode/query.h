// The episode query engine: one page of the episodes that match a query, in id order, cut at a
// paging position. Both engines run it over their own episode index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "episode/index.h"

namespace orvanel::episode {

// The most rows one page holds; a requested page size outside 1..this means this.
inline constexpr uint32_t kEpisodeQueryPageMax = 10'000;

struct EpisodeQuery {
    std::optional<EpisodeUlid> after = {};  // the last id already delivered; none on a first page
    // Lists keep the request's order and duplicates.
    EpisodePredicate predicate = {};
    uint32_t limit = 0;  // requested page size
    friend bool operator==(const EpisodeQuery&, const EpisodeQuery&) = default;
};

struct EpisodeQueryPage {
    std::vector<EpisodeSummary> rows;       // ascending by id, each episode once
    std::optional<EpisodeUlid> next_after;  // id of the last row, only when more matches follow
};

// The page size a requested limit stands for.
constexpr uint32_t episode_page_size(uint32_t limit) {
    return limit >= 1 && limit <= kEpisodeQueryPageMax ? limit : kEpisodeQueryPageMax;
}

// The ids to test, through one index map chosen in a fixed order of preference: touched record
// ids, exact actor names (no pattern holds a wildcard), intents, classes, time buckets, and
// otherwise every episode. Duplicates are possible; every matching episode is among them.
std::vector<EpisodeUlid> episode_query_candidates(const EpisodePredicate& predicate, const EpisodeIndex& index);

// The page of the query over the index. The caller holds the index's read lock for the call.
// Every page recomputes the whole match and cuts it after `after`.
EpisodeQueryPage run_episode_query(const EpisodeQuery& query, const EpisodeIndex& index);

// The same page as ids only (ascending, each once), so that its rows can be read later, a
// stretch at a time. The caller holds the index's read lock for the call.
struct EpisodeQueryIds {
    std::vector<EpisodeUlid> ids;
    std::optional<EpisodeUlid> next_after;  // as EpisodeQueryPage's
};
EpisodeQueryIds episode_query_ids(const EpisodeQuery& query, const EpisodeIndex& index);

// The summaries of `ids` from `at` on, as the index holds them now, until `max_rows` rows or
// the row that brings their actors to `max_bytes` (at least one row while any is left);
// advances `at` past the ids read. An id the index no longer holds is passed over. The caller
// holds the index's read lock for the call.
std::vector<EpisodeSummary> episode_rows(const EpisodeIndex& index, std::span<const EpisodeUlid> ids, size_t& at,
                                         size_t max_rows, size_t max_bytes);

}  // namespace orvanel::episode

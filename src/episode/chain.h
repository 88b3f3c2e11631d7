// The parent-chain walk: from an episode towards its ancestors, over a journal's index.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "episode/journal.h"

namespace orvanel::episode {

// A copy of the record with the given id, or none.
using ChainLookup = std::function<std::optional<EpisodeRecord>(const EpisodeUlid&)>;

// A walk from `start` along parent links, taken a record at a time so that it can stop between
// records and go on later: the end record when reached is included; the walk also ends at an
// unknown id, a root, a repeated id (a cycle) or `limit` records (0 means 4,294,967,295).
class ChainWalk {
public:
    ChainWalk(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit)
        : current_(start), end_(end), left_(limit == 0 ? UINT32_MAX : limit) {}

    // The walk's next record, or none once it is over. `find` is asked at most once per id.
    std::optional<EpisodeRecord> next(const ChainLookup& find);
    bool over() const { return over_; }

private:
    EpisodeUlid current_;
    std::optional<EpisodeUlid> end_;
    uint32_t left_;
    bool over_ = false;
    absl::flat_hash_set<EpisodeUlid> visited_;
};

// The whole walk, in walk order.
std::vector<EpisodeRecord> walk_chain(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit,
                                      const ChainLookup& find);

// Looks records up in the journal's index, whose lock is taken per step, so appends may land
// between steps.
ChainLookup journal_lookup(const EpisodeJournal& journal);

// The whole walk over the journal's index.
std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit);

}  // namespace orvanel::episode

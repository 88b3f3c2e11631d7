#include "episode/chain.h"

#include <absl/container/flat_hash_set.h>

namespace orvanel::episode {

std::vector<EpisodeRecord> walk_chain(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit,
                                      const ChainLookup& find) {
    const uint32_t max_steps = limit == 0 ? UINT32_MAX : limit;
    std::vector<EpisodeRecord> out;
    absl::flat_hash_set<EpisodeUlid> visited;
    EpisodeUlid current = start;
    bool done = false;
    while (!done && out.size() < max_steps) {
        if (!visited.insert(current).second) break;  // a cycle
        auto record = find(current);
        if (!record) break;
        if ((end && current == *end) || record->parent_ulid.is_zero())
            done = true;
        else
            current = record->parent_ulid;
        out.push_back(std::move(*record));
    }
    return out;
}

std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit) {
    return walk_chain(start, end, limit, [&](const EpisodeUlid& id) {
        return journal.read_index([&](const EpisodeIndex& index) -> std::optional<EpisodeRecord> {
            const EpisodeRecord* r = index.find(id);
            if (!r) return std::nullopt;
            return r->clone();
        });
    });
}

}  // namespace orvanel::episode

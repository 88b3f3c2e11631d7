/*
 * Follows parent ids one lookup at a time: next() holds all the stopping rules, and the other
 * functions drive it to its end or supply a lookup backed by the journal.
 */
#include "episode/chain.h"

namespace orvanel::episode {

std::optional<EpisodeRecord> ChainWalk::next(const ChainLookup& find) {
    if (over_ || left_ == 0 || !visited_.insert(current_).second) {  // a repeat: a cycle
        over_ = true;
        return std::nullopt;
    }
    auto record = find(current_);
    --left_;
    // The record just found is still returned; over_ only stops the following call. With limit 2
    // on a chain c, b, a, the second call returns b with left_ at 0, and a is never looked up.
    if (!record || (end_ && current_ == *end_) || record->parent_ulid.is_zero() || left_ == 0)
        over_ = true;
    else
        current_ = record->parent_ulid;
    return record;
}

std::vector<EpisodeRecord> walk_chain(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit,
                                      const ChainLookup& find) {
    ChainWalk walk(start, end, limit);
    std::vector<EpisodeRecord> out;
    while (auto record = walk.next(find)) out.push_back(std::move(*record));
    return out;
}

// The lookup keeps a reference, so the journal must outlive it.
ChainLookup journal_lookup(const EpisodeJournal& journal) {
    return [&journal](const EpisodeUlid& id) {
        return journal.read_index([&](const EpisodeIndex& index) -> std::optional<EpisodeRecord> {
            const EpisodeRecord* r = index.find(id);
            if (!r) return std::nullopt;
            // `r` points into the index, so the copy is made inside the callback.
            return r->clone();
        });
    };
}

std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit) {
    return walk_chain(start, end, limit, journal_lookup(journal));
}

}  // namespace orvanel::episode

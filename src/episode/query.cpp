/*
 * Answers a query in two steps: one index map supplies candidate ids, then the full predicate is
 * tested on each stored record, and the survivors are sorted, deduplicated and cut to a page. The
 * candidates may therefore hold too much but must not miss a match. Rows are looked up from the
 * finished id list, separately from the matching.
 */
#include "episode/query.h"

#include <algorithm>
#include <cstdint>

namespace orvanel::episode {

namespace {

bool has_wildcard(const std::string& pattern) {
    return pattern.find_first_of("*?") != std::string::npos;
}

template <typename Key, typename Lookup>
std::vector<EpisodeUlid> concat(const std::vector<Key>& keys, Lookup&& lookup) {
    std::vector<EpisodeUlid> out;
    for (const Key& k : keys) {
        auto part = lookup(k);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace

std::vector<EpisodeUlid> episode_query_candidates(const EpisodePredicate& p, const EpisodeIndex& index) {
    if (!p.touched_rids.empty()) return concat(p.touched_rids, [&](uint64_t rid) { return index.ulids_for_rid(rid); });
    // One wildcard rules out the name look-up for the whole list: {"bob", "al*"} looked up as
    // exact names would miss "alice".
    if (!p.actor_globs.empty() && std::none_of(p.actor_globs.begin(), p.actor_globs.end(), has_wildcard))
        return index.collect_index_hits(p.actor_globs);
    if (!p.intents.empty()) return concat(p.intents, [&](uint8_t i) { return index.ulids_for_intent(i); });
    if (!p.conflict_classes.empty())
        return concat(p.conflict_classes, [&](uint8_t c) { return index.ulids_for_class(c); });
    if (p.time_range) {
        const auto [from, to] = *p.time_range;
        // The end is exclusive, so the last bucket is that of to - 1 and a range ending on a
        // bucket boundary does not read the next one. Returning here first also means to - 1
        // cannot underflow.
        if (to <= from) return {};
        const int64_t first = episode_bucket(from), last = episode_bucket(to - 1);
        // A range around every filed bucket names every episode: the id map lists each once,
        // in its own storage order, which makes the look-ups that follow cheaper.
        const auto bounds = index.bucket_bounds();
        if (bounds && first <= bounds->first && bounds->second <= last) return index.all_ulids();
        return index.ulids_in_bucket_range(first, last);
    }
    return index.all_ulids();
}

EpisodeQueryIds episode_query_ids(const EpisodeQuery& query, const EpisodeIndex& index) {
    EpisodeQueryIds page;
    if (index.empty()) return page;
    std::vector<EpisodeUlid> hits = episode_query_candidates(query.predicate, index);
    // Rows at or before the position never reach the page, so they are dropped before the sort.
    std::erase_if(hits, [&](const EpisodeUlid& id) {
        if (query.after && id <= *query.after) return true;
        const EpisodeRecord* r = index.find(id);
        return !r || !query.predicate.matches(*r);
    });
    std::sort(hits.begin(), hits.end());
    // A repeated id names the same stored record each time: keep one.
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());

    const size_t size = episode_page_size(query.limit);
    // The position is set only when something was cut off. With a limit of 2, matches a, b, c give
    // the page a, b and position b, and the next query keeps just c; matches a, b alone give no
    // position.
    if (hits.size() > size) {
        hits.resize(size);
        page.next_after = hits.back();
    }
    page.ids = std::move(hits);
    return page;
}

std::vector<EpisodeSummary> episode_rows(const EpisodeIndex& index, std::span<const EpisodeUlid> ids, size_t& at,
                                         size_t max_rows, size_t max_bytes) {
    std::vector<EpisodeSummary> out;
    size_t bytes = 0;
    // The byte limit is tested before a row is read, so the row that crosses it is still returned:
    // with max_bytes 10 and three actors of 6 bytes, two rows come back. If either limit is zero,
    // nothing is read and `at` stays put.
    while (at < ids.size() && out.size() < max_rows && bytes < max_bytes) {
        const EpisodeRecord* r = index.find(ids[at++]);
        if (!r) continue;
        bytes += r->actor.size();
        out.push_back(summary_of(*r));
    }
    return out;
}

EpisodeQueryPage run_episode_query(const EpisodeQuery& query, const EpisodeIndex& index) {
    EpisodeQueryIds page = episode_query_ids(query, index);
    size_t at = 0;
    return EpisodeQueryPage{episode_rows(index, page.ids, at, page.ids.size(), SIZE_MAX), page.next_after};
}

}  // namespace orvanel::episode

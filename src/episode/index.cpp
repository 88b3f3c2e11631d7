#include "episode/index.h"

#include <algorithm>

#include "episode/glob.h"
#include "episode/journal.h"

namespace orvanel::episode {

int64_t episode_bucket(int64_t valid_from) {
    int64_t q = valid_from / kEpisodeBucketMicros;
    if (valid_from % kEpisodeBucketMicros != 0 && valid_from < 0) --q;
    return q;
}

Result<EpisodeIndex> EpisodeIndex::from_journal(const std::filesystem::path& path) {
    ORVANEL_ASSIGN(auto records, EpisodeJournal::replay(path));
    EpisodeIndex index;
    for (auto& r : records) index.insert(std::move(r));
    return index;
}

void EpisodeIndex::add(TimedSet& set, const TimedUlid& entry) {
    if (set.empty() || set.back() < entry) {
        set.push_back(entry);
        return;
    }
    auto it = std::lower_bound(set.begin(), set.end(), entry);
    if (it != set.end() && *it == entry) return;
    set.insert(it, entry);
}

void EpisodeIndex::insert(EpisodeRecord record) {
    const TimedUlid entry{record.header.valid_at, record.ulid};
    add(by_actor_[record.actor], entry);
    for (uint64_t rid : record.subject_rids) add(by_rid_[rid], entry);
    for (uint64_t rid : record.propagation_rids) add(by_rid_[rid], entry);
    by_bucket_[episode_bucket(record.header.valid_at)].push_back(record.ulid);
    add(by_intent_[record.intent], entry);
    add(by_class_[static_cast<uint8_t>(record.conflict_class)], entry);
    const EpisodeUlid ulid = record.ulid;
    by_ulid_.insert_or_assign(ulid, std::move(record));
}

const EpisodeRecord* EpisodeIndex::find(const EpisodeUlid& ulid) const {
    auto it = by_ulid_.find(ulid);
    return it == by_ulid_.end() ? nullptr : &it->second;
}

std::vector<EpisodeUlid> EpisodeIndex::ulids_of(const TimedSet* set) {
    std::vector<EpisodeUlid> out;
    if (!set) return out;
    out.reserve(set->size());
    for (const auto& [t, u] : *set) out.push_back(u);
    return out;
}

template <typename Map, typename Key>
static auto* lookup(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::vector<EpisodeUlid> EpisodeIndex::ulids_for_actor(std::string_view actor) const {
    // Debian's abseil has its own string_view type: look up through it.
    return ulids_of(lookup(by_actor_, absl::string_view(actor.data(), actor.size())));
}
std::vector<EpisodeUlid> EpisodeIndex::ulids_for_rid(uint64_t rid) const { return ulids_of(lookup(by_rid_, rid)); }
std::vector<EpisodeUlid> EpisodeIndex::ulids_for_intent(uint8_t intent) const {
    return ulids_of(lookup(by_intent_, intent));
}
std::vector<EpisodeUlid> EpisodeIndex::ulids_for_class(uint8_t conflict_class) const {
    return ulids_of(lookup(by_class_, conflict_class));
}

std::vector<EpisodeUlid> EpisodeIndex::ulids_in_bucket(int64_t bucket) const {
    const auto* list = lookup(by_bucket_, bucket);
    return list ? *list : std::vector<EpisodeUlid>{};
}

std::vector<EpisodeUlid> EpisodeIndex::all_ulids() const {
    std::vector<EpisodeUlid> out;
    out.reserve(by_ulid_.size());
    for (const auto& [u, r] : by_ulid_) out.push_back(u);
    return out;
}

std::vector<EpisodeUlid> EpisodeIndex::collect_index_hits(std::span<const std::string> actors) const {
    std::vector<EpisodeUlid> out;
    for (const auto& actor : actors) {
        const auto* set = lookup(by_actor_, absl::string_view(actor));
        if (!set) continue;
        for (const auto& [t, u] : *set) out.push_back(u);
    }
    return out;
}

template <typename T>
static bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool EpisodePredicate::matches(const EpisodeRecord& r) const {
    if (!actor_globs.empty() &&
        std::none_of(actor_globs.begin(), actor_globs.end(),
                     [&](const std::string& g) { return glob_match(g, r.actor); }))
        return false;
    if (!intents.empty() && !contains(intents, r.intent)) return false;
    if (!touched_rids.empty()) {
        auto touched = [&](uint64_t rid) { return contains(touched_rids, rid); };
        if (std::none_of(r.subject_rids.begin(), r.subject_rids.end(), touched) &&
            std::none_of(r.propagation_rids.begin(), r.propagation_rids.end(), touched))
            return false;
    }
    if (time_range) {
        const int64_t t = r.header.valid_at;
        if (!(time_range->first <= t && t < time_range->second)) return false;
    }
    if (!conflict_classes.empty() && !contains(conflict_classes, static_cast<uint8_t>(r.conflict_class)))
        return false;
    return true;
}

EpisodeSummary summary_of(const EpisodeRecord& r) {
    return EpisodeSummary{r.ulid, r.actor, r.header.valid_at, r.header.episode_id,
                          static_cast<uint8_t>(r.conflict_class), r.intent};
}

std::optional<std::pair<EpisodeUlid, EpisodeSummary>> EpisodeHitFilter::next() {
    if (index_.empty()) return std::nullopt;
    while (pos_ < candidates_.size()) {
        const EpisodeUlid candidate = candidates_[pos_++];
        const EpisodeRecord* r = index_.find(candidate);
        if (r && predicate_.matches(*r)) return std::make_pair(candidate, summary_of(*r));
    }
    return std::nullopt;
}

bool EpisodeStreamFilter::passes(const EpisodeSummary& row) const {
    if (since_micros && row.valid_from_micros < *since_micros) return false;
    if (until_micros && row.valid_from_micros >= *until_micros) return false;
    if (actor && row.actor != *actor) return false;
    if (intents && !contains(*intents, row.intent)) return false;
    return true;
}

std::optional<EpisodeSummary> EpisodeFilterIter::next() {
    while (pos_ < rows_.size()) {
        const EpisodeSummary& row = rows_[pos_++];
        if (filter_.passes(row)) return row;
    }
    return std::nullopt;
}

}  // namespace orvanel::episode

/*
 * Files episode records under several keys and answers lookups and filtered walks over them.
 * insert and build give each record a slot holding its time and id; the actor, rid, intent and
 * class sets store slot numbers sorted by that pair, while buckets hold ids in filing order.
 * Lookups turn a set back into ids, and a caller can pass those to the hit filter, which fetches
 * the stored record and tests the predicate on it. build does insert's work in bulk, with the
 * per-rid sets spread over threads.
 */
#include "episode/index.h"

#include <algorithm>
#include <thread>

#include "core/check.h"
#include "episode/glob.h"
#include "episode/journal.h"

namespace orvanel::episode {

int64_t episode_bucket(int64_t valid_from) {
    // Integer division rounds towards zero, so a negative time that is not on a boundary goes one
    // bucket down: -1 divides to 0 and lands in bucket -1, while -600,000,000 divides evenly and
    // stays in -1.
    int64_t q = valid_from / kEpisodeBucketMicros;
    if (valid_from % kEpisodeBucketMicros != 0 && valid_from < 0) --q;
    return q;
}

Result<EpisodeIndex> EpisodeIndex::from_journal(const std::filesystem::path& path) {
    ORVANEL_ASSIGN(auto records, EpisodeJournal::replay(path));
    return build(std::move(records), 1);
}

// Keeps the set sorted and without repeated pairs; the slot for `handle` must already exist, since
// ordering reads slots_.
void EpisodeIndex::add(TimedSet& set, uint32_t handle) const {
    const TimedUlid& entry = slots_[handle];
    if (set.empty() || slots_[set.back()] < entry) {
        set.push_back(handle);
        return;
    }
    auto it = std::lower_bound(set.begin(), set.end(), entry,
                               [this](uint32_t h, const TimedUlid& e) { return slots_[h] < e; });
    // A rid named as both subject and propagation brings the same pair twice; the second is
    // dropped here.
    if (it != set.end() && slots_[*it] == entry) return;
    set.insert(it, handle);
}

void EpisodeIndex::file_except_rids(const EpisodeRecord& record, uint32_t h) {
    add(by_actor_[record.actor], h);
    const int64_t bucket = episode_bucket(record.header.valid_at);
    // Unlike the sorted sets, the bucket list takes repeats: a record inserted twice appears twice
    // in its bucket.
    by_bucket_[bucket].push_back(record.ulid);
    if (!bucket_bounds_) bucket_bounds_.emplace(bucket, bucket);
    bucket_bounds_->first = std::min(bucket_bounds_->first, bucket);
    bucket_bounds_->second = std::max(bucket_bounds_->second, bucket);
    add(by_intent_[record.intent], h);
    add(by_class_[static_cast<uint8_t>(record.conflict_class)], h);
}

void EpisodeIndex::insert(EpisodeRecord record) {
    ORVANEL_CHECK(slots_.size() < UINT32_MAX, "episode index holds 2^32 - 1 inserts at most");
    const uint32_t h = static_cast<uint32_t>(slots_.size());
    // The slot comes before any filing because add compares through it. A refiled record gets a
    // second slot, and the first stays for the sets that refer to it.
    slots_.emplace_back(record.header.valid_at, record.ulid);
    // Subject ids first, then propagation ids: the order of filing into each set.
    for (uint64_t rid : record.subject_rids) add(rid_set(rid), h);
    for (uint64_t rid : record.propagation_rids) add(rid_set(rid), h);
    file_except_rids(record, h);
    const EpisodeUlid ulid = record.ulid;
    by_ulid_.insert_or_assign(ulid, std::move(record));
}

EpisodeIndex EpisodeIndex::build(std::vector<EpisodeRecord> records, unsigned threads) {
    ORVANEL_CHECK(records.size() < UINT32_MAX - 1, "episode index holds 2^32 - 1 inserts at most");
    EpisodeIndex index;
    index.slots_.reserve(records.size());
    // All slots exist before filing starts, so the vector does not reallocate under the threads,
    // and slot h belongs to records[h].
    for (const auto& r : records) index.slots_.emplace_back(r.header.valid_at, r.ulid);

    // Worker w files the rids of shards w, w + n, ... for every record in order; each set sees
    // the same sequence of adds as with insert(). slots_ and the records are only read meanwhile.
    const unsigned n = std::clamp<unsigned>(threads, 1, kRidShards);
    // With n = 3, worker 1 takes shards 1, 4 and 7. No two workers share a shard's map, so they
    // need no lock; the clamp to kRidShards avoids workers with no shard to fill.
    auto file_rids = [&](unsigned w) {
        for (uint32_t h = 0; h < records.size(); ++h) {
            const EpisodeRecord& r = records[h];
            for (const auto* list : {&r.subject_rids, &r.propagation_rids})
                for (uint64_t rid : *list)
                    if (rid_shard(rid) % n == w) index.add(index.rid_set(rid), h);
        }
    };
    auto file_rest = [&] {
        for (uint32_t h = 0; h < records.size(); ++h) index.file_except_rids(records[h], h);
    };
    if (n == 1) {
        file_rids(0);
        file_rest();
    } else {
        // The other maps are filed beside the rid workers.
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < n; ++w) workers.emplace_back(file_rids, w);
        file_rest();
        // The records are moved from below, so every worker must have finished reading them.
        for (auto& t : workers) t.join();
    }

    index.by_ulid_.reserve(records.size());
    for (auto& r : records) {
        const EpisodeUlid ulid = r.ulid;
        index.by_ulid_.insert_or_assign(ulid, std::move(r));
    }
    return index;
}

const EpisodeRecord* EpisodeIndex::find(const EpisodeUlid& ulid) const {
    auto it = by_ulid_.find(ulid);
    return it == by_ulid_.end() ? nullptr : &it->second;
}

std::vector<EpisodeUlid> EpisodeIndex::ulids_of(const TimedSet* set) const {
    std::vector<EpisodeUlid> out;
    if (!set) return out;
    out.reserve(set->size());
    for (uint32_t h : *set) out.push_back(slots_[h].second);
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
std::vector<EpisodeUlid> EpisodeIndex::ulids_for_rid(uint64_t rid) const {
    return ulids_of(lookup(by_rid_[rid_shard(rid)], rid));
}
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

std::vector<EpisodeUlid> EpisodeIndex::ulids_in_bucket_range(int64_t first, int64_t last) const {
    std::vector<EpisodeUlid> out;
    if (last < first) return out;
    auto append = [&out](const std::vector<EpisodeUlid>& list) { out.insert(out.end(), list.begin(), list.end()); };
    // One less than the number of bucket numbers in the range: exact even for the whole span.
    const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
    // Probes each bucket number when there are at most as many as filed buckets; otherwise the
    // filed ones in range are collected and sorted. For first 10 and last 12 the span is 2, so
    // three or more filed buckets choose probing.
    if (span < by_bucket_.size()) {
        for (int64_t b = first;; ++b) {
            if (const auto* list = lookup(by_bucket_, b)) append(*list);
            // Leaving before the increment matters when last is INT64_MAX, where ++b would
            // overflow.
            if (b == last) break;
        }
        return out;
    }
    std::vector<int64_t> filed;
    for (const auto& [b, list] : by_bucket_)
        if (first <= b && b <= last) filed.push_back(b);
    std::sort(filed.begin(), filed.end());
    for (int64_t b : filed) append(by_bucket_.find(b)->second);
    return out;
}

std::vector<EpisodeUlid> EpisodeIndex::all_ulids() const {
    std::vector<EpisodeUlid> out;
    out.reserve(by_ulid_.size());
    for (const auto& [u, r] : by_ulid_) out.push_back(u);
    return out;
}

// Each actor's ids are in time order, but the joined list need not be: an episode of the second
// actor may be older than one of the first.
std::vector<EpisodeUlid> EpisodeIndex::collect_index_hits(std::span<const std::string> actors) const {
    std::vector<EpisodeUlid> out;
    for (const auto& actor : actors) {
        const auto* set = lookup(by_actor_, absl::string_view(actor));
        if (!set) continue;
        for (uint32_t h : *set) out.push_back(slots_[h].second);
    }
    return out;
}

template <typename T>
static bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Conditions combine with and; the values within one list combine with or.
bool EpisodePredicate::matches(const EpisodeRecord& r) const {
    if (!actor_globs.empty() && std::none_of(actor_globs.begin(), actor_globs.end(),
                                             [&](const std::string& g) { return glob_match(g, r.actor); }))
        return false;
    if (!intents.empty() && !contains(intents, r.intent)) return false;
    if (!touched_rids.empty()) {
        // A rid counts whether the record lists it as subject or as propagation.
        auto touched = [&](uint64_t rid) { return contains(touched_rids, rid); };
        if (std::none_of(r.subject_rids.begin(), r.subject_rids.end(), touched) &&
            std::none_of(r.propagation_rids.begin(), r.propagation_rids.end(), touched))
            return false;
    }
    if (time_range) {
        const int64_t t = r.header.valid_at;
        if (!(time_range->first <= t && t < time_range->second)) return false;
    }
    if (!conflict_classes.empty() && !contains(conflict_classes, static_cast<uint8_t>(r.conflict_class))) return false;
    return true;
}

EpisodeSummary summary_of(const EpisodeRecord& r) {
    return EpisodeSummary{
        r.ulid, r.actor, r.header.valid_at, r.header.episode_id, static_cast<uint8_t>(r.conflict_class), r.intent};
}

std::optional<std::pair<EpisodeUlid, EpisodeSummary>> EpisodeHitFilter::next() {
    if (index_.empty()) return std::nullopt;
    while (pos_ < candidates_.size()) {
        const EpisodeUlid candidate = candidates_[pos_++];
        const EpisodeRecord* r = index_.find(candidate);
        // Tested against the record now stored, so an id left under a stale key passes or fails by
        // its current fields.
        if (r && predicate_.matches(*r)) return std::make_pair(candidate, summary_of(*r));
    }
    return std::nullopt;
}

bool EpisodeStreamFilter::passes(const EpisodeSummary& row) const {
    // The lower bound is inclusive and the upper exclusive: 100 and 200 pass rows at 100 and 199
    // but not at 200.
    if (since_micros && row.valid_from_micros < *since_micros) return false;
    if (until_micros && row.valid_from_micros >= *until_micros) return false;
    if (actor && row.actor != *actor) return false;
    if (intents && !contains(*intents, row.intent)) return false;
    return true;
}

std::optional<EpisodeSummary> EpisodeFilterIter::next() {
    while (pos_ < rows_.size()) {
        // Rejected rows advance the position too, which is what passed() counts.
        const EpisodeSummary& row = rows_[pos_++];
        if (filter_.passes(row)) return row;
    }
    return std::nullopt;
}

}  // namespace orvanel::episode

// The in-memory episode index: every episode record of a database, filed by id, actor, touched
// record id, ten-minute time bucket, intent and conflict class; plus the read operations over it.
// The index has no lock of its own: its owner takes a reader-writer lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "episode/record.h"

namespace orvanel::episode {

inline constexpr int64_t kEpisodeBucketMicros = 600'000'000;  // ten minutes

// floor(valid_from / 10 minutes), towards minus infinity.
int64_t episode_bucket(int64_t valid_from);

// The compact row of one episode, as queries and the engines' episode lists hand it out.
struct EpisodeSummary {
    EpisodeUlid ulid;
    std::string actor;
    int64_t valid_from_micros = 0;
    uint32_t episode_id = 0;
    uint8_t conflict_class = 0;
    uint8_t intent = 0;

    friend bool operator==(const EpisodeSummary&, const EpisodeSummary&) = default;
};

class EpisodeIndex {
public:
    // Ascending by time (signed), then by id (unsigned 128-bit); each pair once.
    using TimedUlid = std::pair<int64_t, EpisodeUlid>;

    EpisodeIndex() = default;
    EpisodeIndex(EpisodeIndex&&) = default;
    EpisodeIndex& operator=(EpisodeIndex&&) = default;

    // Replay of the journal file, each record inserted in file order.
    static Result<EpisodeIndex> from_journal(const std::filesystem::path& path);

    // The index of `records` filed in order, as insert() one by one would build it; the per-rid
    // sets, which carry most of the work, are filled by up to `threads` threads.
    static EpisodeIndex build(std::vector<EpisodeRecord> records, unsigned threads);

    // Files a record under every key. A record filed again under an existing id replaces the
    // stored one; what the old one left under other keys stays.
    void insert(EpisodeRecord record);

    const EpisodeRecord* find(const EpisodeUlid& ulid) const;
    bool contains(const EpisodeUlid& ulid) const { return by_ulid_.contains(ulid); }
    size_t size() const { return by_ulid_.size(); }
    bool empty() const { return by_ulid_.empty(); }

    std::vector<EpisodeUlid> ulids_for_actor(std::string_view actor) const;
    std::vector<EpisodeUlid> ulids_for_rid(uint64_t rid) const;
    std::vector<EpisodeUlid> ulids_for_intent(uint8_t intent) const;
    std::vector<EpisodeUlid> ulids_for_class(uint8_t conflict_class) const;
    std::vector<EpisodeUlid> ulids_in_bucket(int64_t bucket) const;
    // ulids_in_bucket of every bucket from `first` to `last` inclusive, concatenated in bucket
    // order. A range wider than the number of filed buckets walks the filed ones instead of
    // every bucket number in it, so a range over all of time costs no more than the index holds.
    std::vector<EpisodeUlid> ulids_in_bucket_range(int64_t first, int64_t last) const;
    size_t bucket_count() const { return by_bucket_.size(); }
    // The smallest and the largest filed bucket; none while the index is empty.
    std::optional<std::pair<int64_t, int64_t>> bucket_bounds() const { return bucket_bounds_; }
    std::vector<EpisodeUlid> all_ulids() const;  // no particular order
    // ulids_for_actor of each name, concatenated in list order (repeats contribute again).
    std::vector<EpisodeUlid> collect_index_hits(std::span<const std::string> actors) const;

private:
    // Sets hold 4-byte handles into slots_ (one slot per insert) rather than the 24-byte pairs:
    // an episode is filed under every record id it touches, and the per-rid sets dominate the
    // index's memory and build time. Each set is a vector sorted by its slots' pairs; episodes
    // mostly arrive in time order, so filing is an append.
    using TimedSet = std::vector<uint32_t>;
    void add(TimedSet& set, uint32_t handle) const;
    std::vector<EpisodeUlid> ulids_of(const TimedSet* set) const;

    // The per-rid sets are split into shards by rid so that build() can fill them in parallel.
    static constexpr size_t kRidShards = 8;
    static size_t rid_shard(uint64_t rid) { return (rid * 0x9E3779B97F4A7C15ull) >> 61; }
    TimedSet& rid_set(uint64_t rid) { return by_rid_[rid_shard(rid)][rid]; }
    void file_except_rids(const EpisodeRecord& record, uint32_t handle);

    std::vector<TimedUlid> slots_;

    absl::flat_hash_map<EpisodeUlid, EpisodeRecord> by_ulid_;
    absl::flat_hash_map<std::string, TimedSet> by_actor_;
    std::array<absl::flat_hash_map<uint64_t, TimedSet>, kRidShards> by_rid_;
    absl::flat_hash_map<int64_t, std::vector<EpisodeUlid>> by_bucket_;
    std::optional<std::pair<int64_t, int64_t>> bucket_bounds_;
    absl::flat_hash_map<uint8_t, TimedSet> by_intent_;
    absl::flat_hash_map<uint8_t, TimedSet> by_class_;
};

// The predicate fields of an episode query; an empty list or an absent range sets no condition.
struct EpisodePredicate {
    std::vector<std::string> actor_globs = {};
    std::vector<uint8_t> intents = {};
    std::vector<uint64_t> touched_rids = {};
    std::optional<std::pair<int64_t, int64_t>> time_range = {};  // from <= t < to
    std::vector<uint8_t> conflict_classes = {};

    bool matches(const EpisodeRecord& record) const;
    friend bool operator==(const EpisodePredicate&, const EpisodePredicate&) = default;
};

EpisodeSummary summary_of(const EpisodeRecord& record);

// Yields, lazily and in candidate order (duplicates included), each candidate that the index
// holds and the predicate accepts. The index must stay locked shared while this is used.
class EpisodeHitFilter {
public:
    EpisodeHitFilter(std::span<const EpisodeUlid> candidates, const EpisodeIndex& index,
                     const EpisodePredicate& predicate)
        : candidates_(candidates), index_(index), predicate_(predicate) {}
    // The filter keeps references: a temporary predicate would dangle.
    EpisodeHitFilter(std::span<const EpisodeUlid>, const EpisodeIndex&, EpisodePredicate&&) = delete;
    std::optional<std::pair<EpisodeUlid, EpisodeSummary>> next();

private:
    std::span<const EpisodeUlid> candidates_;
    size_t pos_ = 0;
    const EpisodeIndex& index_;
    const EpisodePredicate& predicate_;
};

inline EpisodeHitFilter filter_episode_hits(std::span<const EpisodeUlid> candidates, const EpisodeIndex& index,
                                            const EpisodePredicate& predicate) {
    return EpisodeHitFilter(candidates, index, predicate);
}
EpisodeHitFilter filter_episode_hits(std::span<const EpisodeUlid>, const EpisodeIndex&, EpisodePredicate&&) = delete;

// The plain listing's filter. Only the first four fields take part in matching; the subject
// record id and the repository id are carried and not read.
struct EpisodeStreamFilter {
    std::optional<int64_t> since_micros = {};
    std::optional<int64_t> until_micros = {};
    std::optional<std::string> actor = {};
    std::optional<std::vector<uint8_t>> intents = {};  // present but empty passes nothing
    std::optional<uint64_t> subject_rid = {};
    std::string repo_id = {};

    bool passes(const EpisodeSummary& row) const;
    friend bool operator==(const EpisodeStreamFilter&, const EpisodeStreamFilter&) = default;
};

// Walks a summary list in order, yielding copies of the rows that pass the filter.
class EpisodeFilterIter {
public:
    EpisodeFilterIter(std::span<const EpisodeSummary> rows, const EpisodeStreamFilter& filter)
        : rows_(rows), filter_(filter) {}
    EpisodeFilterIter(std::span<const EpisodeSummary>, EpisodeStreamFilter&&) = delete;
    std::optional<EpisodeSummary> next();
    // How many rows it has passed, those yielded included.
    size_t passed() const { return pos_; }

private:
    std::span<const EpisodeSummary> rows_;
    size_t pos_ = 0;
    const EpisodeStreamFilter& filter_;
};

}  // namespace orvanel::episode

// A database's episode store: its journal in the `episodes` folder, the list of episode
// summaries in recording order, and the query index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "episode/index.h"
#include "episode/journal.h"

namespace orvanel::episode {

// One episode as the engine hands it to the store; the store stamps the header.
struct NewEpisode {
    EpisodeUlid ulid;
    EpisodeUlid parent_ulid;  // zero: none
    std::string actor;
    IntentKind intent = 1;
    ConflictClass conflict_class = ConflictClass::None;
    std::vector<uint64_t> subject_rids;
    std::vector<uint64_t> propagation_rids;
};

class EpisodeStore {
public:
    // Creates the folder (and its parents) when missing, opens "episodes.journal" in it and
    // replays it into the summaries (ordinal = frame number) and the query index.
    static Result<std::unique_ptr<EpisodeStore>> open_episode_journal(const fs::Path& episodes_dir);

    // Sets an episode's id and conflict class in the journal's append order.
    using IdStamp = std::function<void(EpisodeUlid& ulid, ConflictClass& conflict_class)>;

    // Journals the episode, then lists and indexes it; returns the journal's ordinal. Its start
    // time, and its id and class when `stamp_id` is given, are stamped in the journal's append
    // order, so that both rise with the list order (the stamp runs under the journal's writer
    // lock). An id the journal already holds writes nothing, adds no row and leaves the indexed
    // record alone; the answer is then the stored record's episode_id (0).
    Result<uint32_t> append_episode(NewEpisode episode, const IdStamp& stamp_id = {});

    // Copies of the summaries that pass the filter, in list order.
    std::vector<EpisodeSummary> list_episodes(const EpisodeStreamFilter& filter) const;
    // The same over list positions [from, from + count) only, with the list's length when read;
    // it ends early after the row that brings the rows' actors to `max_bytes`.
    struct Slice {
        std::vector<EpisodeSummary> rows;
        uint64_t list_length = 0;
        uint64_t end = 0;  // the position after the last one read
    };
    Slice list_episode_range(const EpisodeStreamFilter& filter, uint64_t from, uint64_t count,
                             size_t max_bytes = SIZE_MAX) const;

    // Runs `f(const EpisodeIndex&)` under the query index's shared lock.
    template <typename F>
    decltype(auto) read_query_index(F&& f) const {
        return journal_->read_index(std::forward<F>(f));
    }

    // The first intent id a registry of this database may hand out: one past the largest low
    // half of every episode id in the journal (1 for an empty journal).
    uint64_t next_intent_id() const { return next_intent_id_; }

    const fs::Path& journal_path() const { return journal_->path(); }
    const EpisodeJournal& journal() const { return *journal_; }
    size_t summary_count() const;

private:
    EpisodeStore() = default;
    void add_summary(uint32_t frame_no, const EpisodeRecord& record);

    // The journal's own index doubles as the query index: every record reaches both in the same
    // order and a repeated id changes neither, so a second copy would only cost memory and time.
    std::unique_ptr<EpisodeJournal> journal_;
    mutable std::shared_mutex summaries_mu_;
    std::vector<EpisodeSummary> summaries_;
    uint64_t next_intent_id_ = 1;
};

}  // namespace orvanel::episode

/*
 * Keeps an in-memory list of episode summaries beside the journal and answers listings from that
 * list without reading the journal. Rows enter through add_summary alone: replay calls it while
 * the store opens, and the journal's append callback calls it afterwards. Adding a row takes the
 * summaries lock exclusively, while listing and counting share it.
 */
#include "episode/store.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"
#include "core/data_folder_names.h"

namespace orvanel::episode {

Result<std::unique_ptr<EpisodeStore>> EpisodeStore::open_episode_journal(const fs::Path& episodes_dir) {
    ORVANEL_TRY(fs::create_dirs(episodes_dir));
    std::unique_ptr<EpisodeStore> store(new EpisodeStore());
    uint64_t max_lo = 0;
    auto visit = [&](uint32_t frame_no, const EpisodeRecord& r) {
        store->add_summary(frame_no, r);
        max_lo = std::max(max_lo, r.ulid.low);
    };
    // Appended episodes are listed by the journal as they become durable, so the list keeps
    // frame order while appends share syncs.
    auto appended = [s = store.get()](uint32_t frame_no, const EpisodeRecord& r) { s->add_summary(frame_no, r); };
    const fs::Path path = episodes_dir / data_folder::kEpisodeJournalFile;
    ORVANEL_ASSIGN(store->journal_, located(EpisodeJournal::open(path, visit, appended), "file " + path.string()));
    // Wrapping past the largest id would reuse ids from the bottom; id 0 is never handed out.
    store->next_intent_id_ = max_lo == UINT64_MAX ? 1 : max_lo + 1;
    return store;
}

Result<uint32_t> EpisodeStore::append_episode(NewEpisode episode, const IdStamp& stamp_id) {
    EpisodeRecord record;
    record.ulid = episode.ulid;
    record.parent_ulid = episode.parent_ulid;
    record.actor = std::move(episode.actor);
    record.intent = episode.intent;
    record.subject_rids = std::move(episode.subject_rids);
    record.propagation_rids = std::move(episode.propagation_rids);
    record.conflict_class = episode.conflict_class;
    record.trailer = 0;

    // No row is added here, since the journal's callback does that. Without a stamp_id the
    // caller's id and class stand.
    ORVANEL_ASSIGN(JournalAppend appended, journal_->append_stamped(record, [&](EpisodeRecord& r) {
        if (stamp_id) stamp_id(r.ulid, r.conflict_class);
        r.header = EpisodeRecord::header_at(unix_micros_now());
    }));
    return appended.number;
}

void EpisodeStore::add_summary(uint32_t frame_no, const EpisodeRecord& record) {
    // The row is built before locking, so readers wait only for the push.
    EpisodeSummary row = summary_of(record);
    row.episode_id = frame_no;
    std::unique_lock lock(summaries_mu_);
    summaries_.push_back(std::move(row));
}

std::vector<EpisodeSummary> EpisodeStore::list_episodes(const EpisodeStreamFilter& filter) const {
    return list_episode_range(filter, 0, UINT64_MAX).rows;
}

EpisodeStore::Slice EpisodeStore::list_episode_range(const EpisodeStreamFilter& filter, uint64_t from, uint64_t count,
                                                     size_t max_bytes) const {
    Slice out;
    out.rows.reserve(4);
    std::shared_lock lock(summaries_mu_);
    out.list_length = summaries_.size();
    const uint64_t begin = std::min<uint64_t>(from, summaries_.size());
    // Clamping count to what remains avoids overflow in from + count: with 10 rows, from 8 and
    // count UINT64_MAX give [8, 10).
    const uint64_t end = begin + std::min<uint64_t>(count, summaries_.size() - begin);
    EpisodeFilterIter it(std::span<const EpisodeSummary>(summaries_).subspan(begin, end - begin), filter);
    size_t bytes = 0;
    // The size is tested before each row, so the last one may overshoot max_bytes, and a limit of
    // 0 returns no rows.
    while (bytes < max_bytes) {
        auto row = it.next();
        if (!row) break;
        bytes += row->actor.size();
        out.rows.push_back(std::move(*row));
    }
    out.end = begin + it.passed();
    return out;
}

size_t EpisodeStore::summary_count() const {
    std::shared_lock lock(summaries_mu_);
    return summaries_.size();
}

}  // namespace orvanel::episode

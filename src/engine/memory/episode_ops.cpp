// The in-memory engine's episodes and intents: no journal, ids from a sequence, times counted
// from the engine's construction. Nothing feeds the node-state roll-up, so its reads find
// nothing.
#include <algorithm>
#include <mutex>

#include "engine/episode_rows.h"
#include "engine/memory/mock_engine.h"
#include "episode/chain.h"
#include "episode/query.h"

namespace orvanel::engine {

// The intent is registered only for its class: it is removed at once, so recorded episodes
// never weigh on later classes (each still uses up an intent id).
Result<RecordEpisodeOutcome> MockEngine::record_episode(const EpisodeInput& input) {
    std::vector<uint64_t> subjects = raw_rids(input.subject_rids);
    const auto [intent_id, cls] = intents_.register_intent(input.actor, input.intent, subjects);
    intents_.remove(intent_id);

    // Numbered, timed and appended under one hold: the log's order is the ids' and the times'.
    uint64_t seq;
    int64_t t;
    {
        Lock log(episode_log_mu_);
        seq = next_episode_.fetch_add(1, std::memory_order_relaxed);
        t = micros_since_start();
        episode_log_.push_back(episode::EpisodeSummary{
            {seq, 0}, input.actor, t, static_cast<uint32_t>(seq), static_cast<uint8_t>(cls), input.intent});
    }
    const auto id32 = static_cast<uint32_t>(seq);
    episode::EpisodeRecord record;
    record.header = episode::EpisodeRecord::header_at(t);
    record.header.episode_id = id32;
    record.ulid = {seq, 0};
    record.parent_ulid = input.parent;
    record.actor = input.actor;
    record.intent = input.intent;
    record.subject_rids = std::move(subjects);
    record.propagation_rids = raw_rids(input.propagation_rids);
    record.conflict_class = cls;
    const uint64_t subject_count = record.subject_rids.size();
    {
        Lock index(index_mu_);
        index_.insert(std::move(record));
    }
    return RecordEpisodeOutcome{subject_count, U128{seq, 0}, id32, cls};
}

// The intent stays registered for the life of the process; it is listed, not indexed.
Result<IntentOutcome> MockEngine::publish_intent(IntentInput input) {
    const auto [intent_id, cls] = intents_.register_intent(input.actor, input.intent, raw_rids(input.subject_rids));
    {
        Lock log(episode_log_mu_);
        const int64_t t = micros_since_start();
        episode_log_.push_back(episode::EpisodeSummary{{intent_id, 0},
                                                       std::move(input.actor),
                                                       t,
                                                       static_cast<uint32_t>(intent_id),
                                                       static_cast<uint8_t>(cls),
                                                       input.intent});
    }
    return IntentOutcome{intent_id, cls};
}

// Since, until and actor filter; the intent list is not applied.
Result<EpisodeListChunk> MockEngine::stream_episodes(episode::EpisodeStreamFilter filter, EpisodeListRange range) {
    filter.intents.reset();
    EpisodeListChunk out;
    SharedLock lock(episode_log_mu_);
    out.list_length = episode_log_.size();
    const uint64_t begin = std::min<uint64_t>(range.from, episode_log_.size());
    const uint64_t end = begin + std::min<uint64_t>(range.count, episode_log_.size() - begin);
    size_t bytes = 0;
    uint64_t i = begin;
    while (i < end && bytes < range.bytes) {
        const auto& summary = episode_log_[i++];
        if (!filter.passes(summary)) continue;
        bytes += summary.actor.size();
        out.rows.push_back(episode_row_of(summary));
    }
    out.end = i;
    return out;
}

Result<EpisodePage> MockEngine::query_episodes(episode::EpisodeQuery query) {
    episode::EpisodeQueryPage page;
    {
        SharedLock lock(index_mu_);
        page = episode::run_episode_query(query, index_);
    }
    return episode_page_of(page);
}

Result<std::unique_ptr<EpisodeQueryReader>> MockEngine::open_episode_query(episode::EpisodeQuery query) {
    episode::EpisodeQueryIds page;
    {
        SharedLock lock(index_mu_);
        page = episode::episode_query_ids(query, index_);
    }
    return episode_query_reader(std::move(page), [this](auto read) {
        SharedLock lock(index_mu_);
        return read(index_);
    });
}

// A parent may be named before it is recorded, so a chain can come back to itself: the walk
// stops at the first repeat.
Result<std::vector<ChainEpisode>> MockEngine::get_episode_chain(EpisodeChainQuery query) {
    auto records = episode::walk_chain(query.start, query.end, query.limit, chain_lookup());
    std::vector<ChainEpisode> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(chain_episode_of(std::move(r)));
    return out;
}

Result<EpisodeChainReader> MockEngine::open_episode_chain(EpisodeChainQuery query) {
    return EpisodeChainReader([lookup = chain_lookup(), walk = episode::ChainWalk(query.start, query.end, query.limit)](
                                  ChunkBound bound) mutable -> Result<std::vector<ChainEpisode>> {
        return chain_chunk(walk, lookup, bound);
    });
}

episode::ChainLookup MockEngine::chain_lookup() const {
    return [this](const episode::EpisodeUlid& id) -> std::optional<episode::EpisodeRecord> {
        SharedLock lock(index_mu_);
        const episode::EpisodeRecord* r = index_.find(id);
        if (!r) return std::nullopt;
        return r->clone();
    };
}

Result<std::optional<coord::NodeStateSnapshot>> MockEngine::get_node_state(Rid rid) {
    auto state = node_states_.node_state(rid.raw());
    if (!state) return std::optional<coord::NodeStateSnapshot>();
    return std::optional<coord::NodeStateSnapshot>(*state);
}

Result<CoChangeContext> MockEngine::get_co_change_context(CoChangeQuery query) {
    if (query.top_n == 0) query.top_n = 1;
    return co_change_context(node_states_, query);
}

}  // namespace orvanel::engine

// The default bodies of the Engine interface, and the server information both engines answer.
#include "engine/engine.h"

#include <cmath>

#include "engine/tombstone_batch.h"

namespace orvanel::engine {

ServerInfo server_info(std::string_view engine_name, MonoClock::time_point started) {
    // The uptime is worked out anew on each call from the caller's start time.
    return ServerInfo{.version = std::string(kServerVersion),
                      .engine = std::string(engine_name),
                      .uptime_ms = elapsed_ms(started),
                      .reserved_count = 0};
}

// Reports the first NaN or infinity by its zero-based position: for 1.0, NaN, infinity the text is
// "vector component 1 is not finite". An empty vector gives nullopt.
std::optional<std::string> non_finite_component(std::span<const float> vector) {
    for (size_t i = 0; i < vector.size(); ++i) {
        if (!std::isfinite(vector[i])) return "vector component " + std::to_string(i) + " is not finite";
    }
    return std::nullopt;
}

Result<std::vector<TimelineVersion>> Engine::get_timeline(Rid, int64_t, int64_t) {
    return fail(EngineError::not_implemented());
}

Result<std::vector<EpisodeRow>> Engine::stream_episodes(episode::EpisodeStreamFilter filter) {
    // The default range stands for the whole list here. A class that overrides only the
    // two-argument form hides this overload, so callers reach it through an Engine reference.
    auto chunk = stream_episodes(std::move(filter), EpisodeListRange{});
    if (!chunk) return fail(chunk.error());
    return std::move(chunk->rows);
}

// Weighs a record by its body, property keys and values. A 10-byte body with the property "id"
// holding a 3-byte string weighs 10 + 2 + 3 = 15; any value that is neither string nor bytes
// counts a flat 8. A record with no body and no properties weighs 0.
size_t chunk_weight(const StoredRecord& record) {
    size_t bytes = record.body.size();
    for (const auto& p : record.properties) {
        bytes += p.key.size();
        if (auto* text = std::get_if<std::string>(&p.value))
            bytes += text->size();
        else if (auto* raw = std::get_if<Bytes>(&p.value))
            bytes += raw->size();
        else
            bytes += sizeof(int64_t);
    }
    return bytes;
}

namespace {

// The whole result, read at the open and handed out a chunk at a time.
class WholeFindReader final : public FindReader {
public:
    explicit WholeFindReader(std::vector<StoredRecord> records) : records_(std::move(records)) {}
    Result<std::vector<StoredRecord>> next(ChunkBound bound) override {
        return take_chunk(records_, at_, bound, [](const StoredRecord& r) { return chunk_weight(r); });
    }
    // Holds from the start for an empty result, and relies on records_ keeping its length while
    // at_ advances.
    bool over() const override { return at_ == records_.size(); }

private:
    std::vector<StoredRecord> records_;
    size_t at_ = 0;
};

}  // namespace

Result<std::unique_ptr<FindReader>> Engine::open_find(FindByPropertyQuery query) {
    // The find runs in full here, so its error is returned by the open and no reader is made.
    ORVANEL_ASSIGN(auto records, find_by_property(std::move(query)));
    return std::unique_ptr<FindReader>(std::make_unique<WholeFindReader>(std::move(records)));
}

Result<std::unique_ptr<EpisodeQueryReader>> Engine::open_episode_query(episode::EpisodeQuery query) {
    ORVANEL_ASSIGN(auto page, query_episodes(std::move(query)));
    std::vector<U128> ids;
    ids.reserve(page.rows.size());
    // The ids are copied out before the rows move into the reader's callback below, and keep the
    // same order, so id i belongs to row i.
    for (const auto& row : page.rows) ids.push_back(row.id);
    return std::make_unique<EpisodeQueryReader>(
        std::move(ids), page.next_after,
        [rows = std::move(page.rows)](std::span<const U128> /*ids: those of the rows*/, size_t& at,
                                      ChunkBound bound) mutable -> Result<std::vector<EpisodeRow>> {
            // Only the actor's length counts toward the bound, so a row with an empty actor weighs
            // nothing.
            return take_chunk(rows, at, bound, [](const EpisodeRow& r) { return r.actor.size(); });
        });
}

Result<EpisodeChainReader> Engine::open_episode_chain(EpisodeChainQuery query) {
    ORVANEL_ASSIGN(auto rows, get_episode_chain(std::move(query)));
    return EpisodeChainReader(
        [rows = std::move(rows), at = size_t{0}](ChunkBound bound) mutable -> Result<std::vector<ChainEpisode>> {
            return take_chunk(rows, at, bound, [](const ChainEpisode& r) { return chain_weight(r); });
        });
}

Result<bool> Engine::tombstone_at(Rid, int64_t) {
    return fail(EngineError::not_implemented());
}

Result<std::vector<Rid>> Engine::tombstone_at_batch(std::vector<TombstoneItem> items) {
    // The batch merges repeated rids. For rid 7 at 100, rid 8 at 50 and rid 7 at 200, the loop
    // makes two calls, 7 at 200 and then 8 at 50; if the first fails, 7 is listed twice.
    TombstoneBatch batch(items);
    for (size_t i = 0; i < batch.records().size(); ++i) {
        const TombstoneItem& record = batch.records()[i];
        // This tests for an error, not the bool inside: a record that was not live counts as done.
        // With the default tombstone_at every call fails, so every item comes back as skipped.
        if (!tombstone_at(record.rid, record.invalid_at)) batch.skip(i);
    }
    return batch.skipped_items();
}

}  // namespace orvanel::engine

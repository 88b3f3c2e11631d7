// QueryEpisodes, StreamEpisodes, GetEpisodeChain, RecordEpisode and GetCoChangeContext: the
// episodes of the default database, searched, listed, chained and recorded.
#include <algorithm>
#include <expected>
#include <memory>
#include <utility>

#include "api/episode.h"
#include "api/feed.h"
#include "episode/predicate_digest.h"
#include "feed/change_feed.h"
#include "handler/frame.h"
#include "handler/handler.h"
#include "handler/reply_stream.h"
#include "wire/codec.h"

namespace orvanel::handler {
namespace {

// One chunk of a StreamEpisodes list or a GetEpisodeChain walk: at most 1,024 list positions
// or episodes, or about 1 MiB of actors and record ids (the room each chunk is read into).
constexpr engine::ChunkBound kEpisodeChunk{1024, 1 << 20};

// The reply items of `rows` in order, each row let go of once encoded.
template <typename Row, typename Encode>
std::vector<transport::ReplyItem> encoded(std::vector<Row> rows, Encode encode) {
    std::vector<transport::ReplyItem> items;
    items.reserve(rows.size());
    for (auto& row : rows) items.emplace_back(encode(std::exchange(row, Row{})));
    return items;
}

// Reads the episode list up to the length it had when the call began, one chunk at a time, so
// a call holds one chunk and the reply channel's items however long the list. The list only
// grows, so the rows are those one read of that length would give.
class EpisodeListChunks {
public:
    EpisodeListChunks(std::shared_ptr<engine::Engine> engine, episode::EpisodeStreamFilter filter, uint64_t list_length)
        : engine_(std::move(engine)), filter_(std::move(filter)), end_(list_length) {}

    // The items of the next chunk that holds any, none at the end; or the status of a failed read.
    std::expected<std::vector<transport::ReplyItem>, transport::RpcStatus> next() {
        while (next_from_ < end_) {
            const uint64_t count = std::min<uint64_t>(kEpisodeChunk.items, end_ - next_from_);
            auto chunk = engine_->stream_episodes(filter_, {next_from_, count, kEpisodeChunk.bytes});
            if (!chunk) {
                next_from_ = end_;
                return std::unexpected(layers::engine_error_to_status(chunk.error()));
            }
            // A list read shorter than before (another database by that name) ends the stream.
            next_from_ = chunk->end > next_from_ ? chunk->end : end_;
            if (!chunk->rows.empty())
                return encoded(std::move(chunk->rows), [](engine::EpisodeRow row) {
                    return wire::encode(api::episode_to_proto(std::move(row)));
                });
        }
        return {};
    }

private:
    std::shared_ptr<engine::Engine> engine_;
    episode::EpisodeStreamFilter filter_;
    uint64_t end_;
    uint64_t next_from_ = 0;
};

// The chunks of a chain walk, encoded as they are read.
class ChainChunks {
public:
    explicit ChainChunks(engine::EpisodeChainReader reader) : reader_(std::move(reader)) {}

    // The next chunk's items, none at the end; or the status of a failed read.
    std::expected<std::vector<transport::ReplyItem>, transport::RpcStatus> next() {
        auto rows = reader_(kEpisodeChunk);
        if (!rows) return std::unexpected(layers::engine_error_to_status(rows.error()));
        return encoded(std::move(*rows), [](const engine::ChainEpisode& episode) {
            return wire::encode(api::episode_chain_item(episode));
        });
    }

private:
    engine::EpisodeChainReader reader_;
};

// One chunk of a QueryEpisodes page: at most 64 rows or about 1 MiB of actors.
constexpr engine::ChunkBound kQueryChunk{64, 1 << 20};

// The chunks of one QueryEpisodes page, encoded as they are read; the next page's cursor goes
// on the item of the page's last row.
class QueryPageChunks {
public:
    QueryPageChunks(std::unique_ptr<engine::EpisodeQueryReader> reader, const api::Id16& digest)
        : reader_(std::move(reader)), digest_(digest) {}

    // The next chunk's items, none at the end; or the status of a failed read.
    std::expected<std::vector<transport::ReplyItem>, transport::RpcStatus> next() {
        // Only the end yields no item: a stretch whose ids all left the index is passed over.
        std::vector<engine::EpisodeRow> rows;
        while (rows.empty() && !reader_->over()) {
            auto read = reader_->next(kQueryChunk);
            if (!read) return std::unexpected(layers::engine_error_to_status(read.error()));
            rows = std::move(*read);
        }
        std::vector<api::EpisodeStreamItem> items;
        items.reserve(rows.size());
        for (auto& row : rows) items.push_back(api::episode_to_proto(std::move(row)));
        if (reader_->over() && reader_->next_after())
            api::attach_next_cursor(items, api::episode_query_cursor(*reader_->next_after(), digest_));
        std::vector<transport::ReplyItem> encoded;
        encoded.reserve(items.size());
        for (const auto& item : items) encoded.emplace_back(wire::encode(item));
        return encoded;
    }

    size_t page_size() const { return reader_->page_size(); }

private:
    std::unique_ptr<engine::EpisodeQueryReader> reader_;
    const api::Id16 digest_;
};

}  // namespace

transport::StreamOutcome Handler::query_episodes(transport::CallContext& call, api::QueryEpisodesRequest request) {
    auto admitted = admit<rpc::Method::QueryEpisodes>(call);
    if (!admitted) return std::move(admitted).error();
    const auto started = MonoClock::now();
    const int64_t as_of = request.time_range ? request.time_range->to_micros : 0;
    admitted->count();
    // The digest of the request as it came, before any of its values is checked.
    const api::Id16 digest = episode::predicate_digest(
        {request.actor_globs, request.intents, request.touched_rids, request.time_range, request.conflict_classes});
    auto query = api::convert_query_episodes_request(std::move(request), digest);
    if (!query) return frame::invalid_argument(std::move(query).error());
    // The page's rows are read a chunk at a time as the reader takes them (see
    // engine/episode_query_reader.h for what that sees under concurrent writes); the first
    // chunk's failure is the call's status.
    auto reader = deps_.engine->open_episode_query(std::move(*query));
    if (!reader) return layers::engine_error_to_status(reader.error());
    auto chunks = std::make_shared<QueryPageChunks>(std::move(*reader), digest);
    // Each chunk is read into room taken for it, as a find's.
    return chunked_reply(chunks, kQueryChunk.bytes, blocking_, cheap_, [&] {
        frame::observe_query_shape(frame::QueryShapeKind::QueryEpisodes, as_of, chunks->page_size(),
                                   frame::seconds_since(started));
    });
}

transport::StreamOutcome Handler::stream_episodes(transport::CallContext& call, api::EpisodeFilter request) {
    auto admitted = admit<rpc::Method::StreamEpisodes>(call);
    if (!admitted) return std::move(admitted).error();
    auto filter = api::convert_episode_filter(std::move(request));
    admitted->count();
    // The list's length as the call begins, without a row of it.
    auto list = deps_.engine->stream_episodes(filter, engine::EpisodeListRange{0, 0});
    if (!list) return layers::engine_error_to_status(list.error());
    auto chunks = std::make_shared<EpisodeListChunks>(deps_.engine, std::move(filter), list->list_length);
    // Each chunk is read into room taken for it, as a find's.
    return chunked_reply(std::move(chunks), kEpisodeChunk.bytes, blocking_, cheap_, [] {});
}

transport::StreamOutcome Handler::get_episode_chain(transport::CallContext& call, api::EpisodeChainRequest request) {
    auto admitted = admit<rpc::Method::GetEpisodeChain>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_episode_chain_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    admitted->count();
    auto reader = deps_.engine->open_episode_chain(std::move(*query));
    if (!reader) return layers::engine_error_to_status(reader.error());
    // The walk goes a chunk at a time, each read into room taken for it, as a find's.
    return chunked_reply(std::make_shared<ChainChunks>(std::move(*reader)), kEpisodeChunk.bytes, blocking_, cheap_,
                         [] {});
}

rpc::Outcome<api::RecordEpisodeResponse> Handler::record_episode(transport::CallContext& call,
                                                                 api::RecordEpisodeRequest request) {
    auto admitted = admit<rpc::Method::RecordEpisode>(call);
    if (!admitted) return std::move(admitted).error();
    // The fencing check comes before the conversion: a stale token wins over a bad intent.
    const uint64_t first_subject = request.subject_rids.empty() ? 0 : request.subject_rids.front();
    if (auto refused = frame::check_fencing_token(deps_.lease_manager.get(), rpc::Method::RecordEpisode, first_subject,
                                                  request.fencing_token))
        return std::move(*refused);
    auto input = api::convert_record_episode_request(std::move(request));
    if (!input) return frame::invalid_argument(std::move(input).error());
    admitted->count();
    // Covers the engine and the publication; on an engine error it stops when the call returns.
    auto timer = frame::time_record_episode();
    const std::shared_ptr<feed::ChangeFeed> feed = deps_.change_feed;
    // The engine only reads the input: the feed's event then takes its payload, a large one
    // included, without a copy, and a feed nobody reads costs nothing.
    auto recorded = deps_.engine->record_episode(*input);
    if (!recorded) return layers::engine_error_to_status(recorded.error());
    if (feed) {
        api::RecordedEpisode event{recorded->id,
                                   recorded->sequence,
                                   recorded->conflict_class,
                                   std::move(input->actor),
                                   input->intent,
                                   std::move(input->subject_rids),
                                   std::move(input->payload)};
        feed->publish(api::episode_recorded_event(std::move(event), static_cast<uint64_t>(unix_micros_now())));
    }
    timer.stop();
    return rpc::reply(api::record_episode_reply(recorded->id, recorded->conflict_class, recorded->sequence));
}

rpc::Outcome<api::CoChangeResponse> Handler::get_co_change_context(transport::CallContext& call,
                                                                   api::CoChangeRequest request) {
    auto admitted = admit<rpc::Method::GetCoChangeContext>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_co_change_request(request);
    admitted->count();
    auto context = deps_.engine->get_co_change_context(std::move(query));
    if (!context) return layers::engine_error_to_status(context.error());
    return rpc::reply(api::co_change_reply(context->partners, context->recent_event_count));
}

}  // namespace orvanel::handler

// QueryEpisodes, StreamEpisodes, GetEpisodeChain, RecordEpisode and GetCoChangeContext: the
// episodes of the default database, searched, listed, chained and recorded.
#include <algorithm>
#include <expected>
#include <memory>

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

// How many positions of the episode list a StreamEpisodes call copies at a time.
constexpr uint64_t kEpisodeListChunk = 1024;

// Reads the episode list up to the length read with the first chunk, one chunk at a time, so
// a call holds one chunk and the reply channel's items however long the list. The list only
// grows, so the rows are those one read of that length would give. A later chunk that fails
// (the database went away meanwhile) ends the stream with its status.
class EpisodeListChunks {
public:
    EpisodeListChunks(std::shared_ptr<engine::Engine> engine, episode::EpisodeStreamFilter filter, uint64_t list_length)
        : engine_(std::move(engine)),
          filter_(std::move(filter)),
          end_(list_length),
          next_from_(std::min(kEpisodeListChunk, list_length)) {}

    // The items of the next chunk that holds any (none at the end).
    std::vector<transport::ReplyItem> operator()() {
        while (next_from_ < end_) {
            const uint64_t count = std::min(kEpisodeListChunk, end_ - next_from_);
            auto chunk = engine_->stream_episodes(filter_, engine::EpisodeListRange{next_from_, count});
            if (!chunk) {
                next_from_ = end_;
                return {transport::ReplyItem{layers::engine_error_to_status(chunk.error())}};
            }
            next_from_ += count;
            if (!chunk->rows.empty()) return encoded(std::move(chunk->rows));
        }
        return {};
    }

    static std::vector<transport::ReplyItem> encoded(std::vector<engine::EpisodeRow> rows) {
        std::vector<transport::ReplyItem> items;
        items.reserve(rows.size());
        for (auto& row : rows) items.emplace_back(wire::encode(api::episode_to_proto(std::move(row))));
        return items;
    }

private:
    std::shared_ptr<engine::Engine> engine_;
    episode::EpisodeStreamFilter filter_;
    uint64_t end_;
    uint64_t next_from_;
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
    auto first = deps_.engine->stream_episodes(filter, engine::EpisodeListRange{0, kEpisodeListChunk});
    if (!first) return layers::engine_error_to_status(first.error());
    EpisodeListChunks chunks(deps_.engine, std::move(filter), first->list_length);
    // The first chunk may hold no row while later ones do.
    auto items = first->rows.empty() ? chunks() : EpisodeListChunks::encoded(std::move(first->rows));
    return feed_chunked_reply_stream(std::move(items), std::move(chunks), blocking_, cheap_);
}

transport::StreamOutcome Handler::get_episode_chain(transport::CallContext& call, api::EpisodeChainRequest request) {
    auto admitted = admit<rpc::Method::GetEpisodeChain>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_episode_chain_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    admitted->count();
    auto chain = deps_.engine->get_episode_chain(std::move(*query));
    if (!chain) return layers::engine_error_to_status(chain.error());
    return feed_reply_stream(encode_each(std::move(*chain), [](const engine::ChainEpisode& episode) {
        return wire::encode(api::episode_chain_item(episode));
    }));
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
    api::RecordedEpisode event;
    if (feed) event = api::RecordedEpisode{{}, 0, {}, input->actor, input->intent, input->subject_rids, input->payload};
    auto recorded = deps_.engine->record_episode(std::move(*input));
    if (!recorded) return layers::engine_error_to_status(recorded.error());
    if (feed) {
        event.id = recorded->id;
        event.sequence = recorded->sequence;
        event.conflict_class = recorded->conflict_class;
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

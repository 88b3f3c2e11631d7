// FindByProperty and GetTimeline: reads that select records of the default database by a
// property or a time window.
#include "api/record_query.h"
#include "handler/frame.h"
#include "handler/handler.h"
#include "handler/reply_stream.h"
#include "wire/codec.h"

namespace orvanel::handler {

namespace {

// One chunk of a streamed find: at most 64 records or about 1 MiB of bodies and properties.
constexpr engine::ChunkBound kFindChunk{64, 1 << 20};

// The chunks of one FindByProperty call, encoded as they are read. The query shape is observed
// once, when the last chunk has been read (before its first item leaves) or the reader has gone: the result size counts
// the records read, the latency the time spent in the engine (not the time spent waiting for the reader). A find that
// fails is not observed.
class FoundChunks {
public:
    FoundChunks(std::unique_ptr<engine::FindReader> reader, int64_t as_of, MonoClock::time_point started)
        : reader_(std::move(reader)), as_of_(as_of), engine_seconds_(frame::seconds_since(started)) {}
    FoundChunks(const FoundChunks&) = delete;
    ~FoundChunks() {
        if (!failed_) observe();
    }

    // The next chunk's items, none at the end; or the status of a failed read.
    std::expected<std::vector<transport::ReplyItem>, transport::RpcStatus> next() {
        const auto started = MonoClock::now();
        auto chunk = reader_->next(kFindChunk);
        engine_seconds_ += frame::seconds_since(started);
        if (!chunk) {
            failed_ = true;
            return std::unexpected(layers::engine_error_to_status(chunk.error()));
        }
        found_ += chunk->size();
        if (reader_->over()) observe();  // before the stream ends, so a reader that saw the end sees it
        std::vector<transport::ReplyItem> items;
        items.reserve(chunk->size());
        for (auto& record : *chunk)
            items.emplace_back(wire::encode(api::record_to_proto(record.header, record.body, record.properties)));
        return items;
    }

private:
    void observe() {
        if (std::exchange(observed_, true)) return;
        frame::observe_query_shape(frame::QueryShapeKind::FindByProperty, as_of_, found_, engine_seconds_);
    }

    std::unique_ptr<engine::FindReader> reader_;
    const int64_t as_of_;
    double engine_seconds_;
    size_t found_ = 0;
    bool failed_ = false;
    bool observed_ = false;
};

}  // namespace

transport::StreamOutcome Handler::find_by_property(transport::CallContext& call, api::FindByPropertyRequest request) {
    auto admitted = admit<rpc::Method::FindByProperty>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_find_by_property_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    const int64_t as_of = query->as_of;
    auto started = MonoClock::now();
    admitted->count();
    // The records are read a chunk at a time as the reader takes them (see engine/find_reader.h
    // for what that sees under concurrent writes); the first chunk's failure is the call's status.
    auto reader = deps_.engine->open_find(std::move(*query));
    if (!reader) return layers::engine_error_to_status(reader.error());
    auto chunks = std::make_shared<FoundChunks>(std::move(*reader), as_of, started);
    // Every chunk is read into room taken for it (the stream charges what it holds once it is):
    // a client that opens finds and reads nothing has the server read nothing more for it once
    // the budget is full, and its finds wait for room rather than be refused and opened again.
    return chunked_reply(std::move(chunks), kFindChunk.bytes, blocking_, cheap_, [] {});
}

rpc::Outcome<api::GetTimelineResponse> Handler::get_timeline(transport::CallContext& call,
                                                             api::GetTimelineRequest request) {
    auto admitted = admit<rpc::Method::GetTimeline>(call);
    if (!admitted) return std::move(admitted).error();
    const auto [from, to] = api::timeline_window(request.from_micros, request.to_micros);
    auto started = MonoClock::now();
    admitted->count();
    auto versions = deps_.engine->get_timeline(Rid{request.rid}, from, to);
    if (!versions) return layers::engine_error_to_status(versions.error());
    // The upper bound stands for the as-of time: the window looks back from it.
    frame::observe_query_shape(frame::QueryShapeKind::GetTimeline, to, versions->size(), frame::seconds_since(started));
    std::vector<api::TimelineEntry> entries;
    entries.reserve(versions->size());
    for (const auto& v : *versions) entries.push_back(api::timeline_entry(v.header, v.body));
    return rpc::reply(api::timeline_reply(request.rid, std::move(entries)));
}

}  // namespace orvanel::handler

// Reply streams fed without holding a thread: a producer converts one item at a time, sends
// while the channel has room and, when it is full, asks to be woken when the reader frees a
// slot. A stalled reader parks the producer as a callback, not as a blocked worker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/async.h"
#include "transport/streams.h"

namespace orvanel::handler {

// The next reply item (an encoded message, or a status that ends the stream), or nullopt at
// the end. Called only when the item can be sent at once or kept until there is room.
using ReplySource = std::move_only_function<std::optional<transport::ReplyItem>()>;

// Starts feeding a reply channel of `capacity` items (and at most transport::kReplyStreamBytes) from
// `next` and returns its receiving end, with the charge of what it made (each item charged once
// made: a stream refused room ends there). The
// first items go out on the calling thread; later ones on whichever thread frees room (the
// reader's). Once the reader is gone the producer stops silently at its next send, dropping
// the rest. The stream ends (OK) when `next` runs dry.
transport::ReplyStream feed_reply_stream(ReplySource next, size_t capacity = transport::kReplyStreamCapacity);

// Sends `items` in order, waiting for room without a thread (resumed through `resume_on`, in
// place when null): false once the reader is gone (the rest dropped).
rt::Async<bool> send_all(rt::Sender<transport::ReplyItem>& tx, std::vector<transport::ReplyItem> items,
                         const rt::Scheduler* resume_on);

// A result read a chunk at a time: each call reads the next chunk and yields its reply items in
// order, none at the end; a status item is the stream's last.
using ChunkSource = std::move_only_function<std::vector<transport::ReplyItem>()>;

// Starts feeding a reply channel with `first`, then with the chunks of `next`, one at a time:
// a chunk is read only once the one before it has gone into the channel and the reader has made
// room, so a stream that is not read holds its channel's items and no chunk beside them. Each
// chunk is charged to the stream's reply charge once read. Reading a chunk may wait on
// the disk: it runs on `disk`, one hop per chunk (in place when empty). Waiting for room holds no thread: the producer
// resumes through `resume_on` once the reader frees a slot (in place when empty).
transport::ReplyStream feed_chunked_reply_stream(std::vector<transport::ReplyItem> first, ChunkSource next,
                                                 rt::Scheduler disk, rt::Scheduler resume_on,
                                                 size_t capacity = transport::kReplyStreamCapacity);

// As feed_chunked_reply_stream, but each chunk is read into `chunk_room` bytes of room taken
// for it beforehand, from spare room only (RequestMemory::take_spare); where none is, the
// producer waits for it (holding no thread) rather than end the stream, so a client that reads
// nothing and opens calls again finds them waiting, not refused. `first`: the first chunk, read
// in `first_room`; or nothing, and the producer reads it once it has room (a failure to read it
// is then the stream's last item rather than the call's status).
transport::ReplyStream feed_chunks_in_room(std::optional<std::vector<transport::ReplyItem>> first,
                                           RequestMemory::Hold first_room, ChunkSource next, size_t chunk_room,
                                           rt::Scheduler disk, rt::Scheduler resume_on);

// A chunk source over `chunks`, whose next() answers the items of its next chunk (none at the
// end) or the status of a failed read, which ends the stream.
template <typename Chunks>
ChunkSource chunks_or_status(std::shared_ptr<Chunks> chunks) {
    return [chunks = std::move(chunks)]() -> std::vector<transport::ReplyItem> {
        auto items = chunks->next();
        if (!items) return {transport::ReplyItem{std::move(items).error()}};
        return std::move(*items);
    };
}

// A call's reply read a chunk at a time, each chunk into `chunk_room` of room taken for it: where
// room is spare the first chunk is read here, and its failure is the call's status; where none
// is, the stream begins and waits for it (see feed_chunks_in_room). `starting` runs just before
// the stream is handed on.
template <typename Chunks, typename Starting>
transport::StreamOutcome chunked_reply(std::shared_ptr<Chunks> chunks, size_t chunk_room, rt::Scheduler disk,
                                       rt::Scheduler resume_on, Starting starting) {
    auto source = chunks_or_status(chunks);
    auto room = RequestMemory::process().take_spare(chunk_room);
    std::optional<std::vector<transport::ReplyItem>> first;
    if (room) {
        auto read = chunks->next();
        if (!read) return std::move(read).error();
        first = std::move(*read);
    }
    starting();
    // A later chunk that fails (the database went away meanwhile) ends the stream with its status.
    return feed_chunks_in_room(std::move(first), room ? std::move(*room) : RequestMemory::Hold{}, std::move(source),
                               chunk_room, std::move(disk), std::move(resume_on));
}

// A source over `items` in order; each item is encoded only when its turn comes, and freed
// once encoded.
template <typename T, typename Encode>
ReplySource encode_each(std::vector<T> items, Encode encode) {
    return [items = std::move(items), encode = std::move(encode),
            i = size_t{0}]() mutable -> std::optional<transport::ReplyItem> {
        if (i == items.size()) return std::nullopt;
        T item = std::move(items[i++]);
        return transport::ReplyItem{encode(std::move(item))};
    };
}

}  // namespace orvanel::handler

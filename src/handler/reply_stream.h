// Reply streams fed without holding a thread: a producer reads a result a chunk at a time, each
// chunk into room of the request memory taken for it before it is read, and sends while the
// channel has room; when it is full, or no room is spare for the next chunk, it asks to be woken
// (by the reader freeing a slot, or room let go of). A stalled reader parks the producer as a
// callback, not as a blocked worker, and its stream holds the channel's items and no chunk more.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/request_memory.h"
#include "rt/async.h"
#include "transport/streams.h"

namespace orvanel::handler {

// Sends `items` in order, waiting for room without a thread (resumed through `resume_on`, in
// place when null): false once the reader is gone (the rest dropped).
rt::Async<bool> send_all(rt::Sender<transport::ReplyItem>& tx, std::vector<transport::ReplyItem> items,
                         const rt::Scheduler* resume_on);

// A result read a chunk at a time: each call reads the next chunk and yields its reply items in
// order, none at the end; a status item is the stream's last.
using ChunkSource = std::move_only_function<std::vector<transport::ReplyItem>()>;

// Starts feeding a reply channel with the chunks of `next`, one at a time: each is read into
// `chunk_room` bytes of room taken for it beforehand, from spare room only
// (RequestMemory::take_spare), and charged to the stream's reply charge out of it; where none
// is, the producer waits for it (holding no thread, the charge saying so) rather than end the
// stream, so a client that reads nothing and opens calls again finds them waiting, not refused.
// A chunk is read only once the one before it has gone into the channel and the reader has
// made room, so a stream that is not read holds its channel's items and no chunk beside them.
// Reading a chunk may wait on the disk: it runs on `disk`, one hop per chunk (in place when
// empty); the rest of a chunk goes into the channel on the thread of the reader that made room
// for it, and the wait for the next resumes through `resume_on` (in place when empty). Once
// the reader is gone the producer stops at its next step, dropping the rest. Each chunk's room
// is at work (RequestMemory::AtWork) from its read until its call has counted it. `first`: the
// first chunk, read in `first_room` (at work: `first_read`); or nothing, and the producer reads it once it has room (a
// failure to read it is then the stream's last item rather than the call's status).
transport::ReplyStream feed_chunks_in_room(std::optional<std::vector<transport::ReplyItem>> first,
                                           RequestMemory::Hold first_room, ChunkSource next, size_t chunk_room,
                                           rt::Scheduler disk, rt::Scheduler resume_on,
                                           RequestMemory::AtWork first_read = {});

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
    RequestMemory::AtWork reading;
    if (room) {
        reading = RequestMemory::AtWork(RequestMemory::process(), room->bytes());
        auto read = chunks->next();
        if (!read) return std::move(read).error();
        first = std::move(*read);
    }
    starting();
    // A later chunk that fails (the database went away meanwhile) ends the stream with its status.
    return feed_chunks_in_room(std::move(first), room ? std::move(*room) : RequestMemory::Hold{}, std::move(source),
                               chunk_room, std::move(disk), std::move(resume_on), std::move(reading));
}

}  // namespace orvanel::handler

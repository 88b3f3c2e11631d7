// YDocApplyUpdate, YDocGet and YDocSubscribe: one document's updates stored in the journal,
// read back as one merged update, and followed live through the change feed.
#include <span>

#include "api/ydoc.h"
#include "core/clock.h"
#include "feed/change_feed.h"
#include "feed/subscription.h"
#include "handler/frame.h"
#include "handler/handler.h"
#include "ydoc/document.h"
#include "ydoc/state_vector.h"
#include "ydoc/update.h"

namespace orvanel::handler {

namespace {

using transport::Code;
using transport::RpcStatus;

// The request's doc_id as the journal's 16 bytes, or the refusal every document RPC shares.
std::expected<std::span<const uint8_t, 16>, RpcStatus> doc_id_of(const api::Bytes& doc_id) {
    // The size must be checked first: the span below has a fixed length of 16 and would reach past
    // a shorter id.
    if (doc_id.size() != 16)
        return std::unexpected(frame::invalid_argument("doc_id must be exactly 16 bytes (u128 LE)"));
    // A view, not a copy: the request's doc_id must stay in place for as long as the span is used.
    return std::span<const uint8_t, 16>(doc_id.data(), 16);
}

}  // namespace

// The order matters: checks, then room, sequence number, append, and only then the feed. A refused
// update takes no number, and subscribers hear of an update only once the journal has accepted it.
rpc::Outcome<api::WriteAck> Handler::ydoc_apply_update(transport::CallContext& call,
                                                       api::YDocApplyUpdateRequest request) {
    auto admitted = admit<rpc::Method::YDocApplyUpdate>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    const auto& journal = deps_.doc_journal;
    if (!journal) return RpcStatus::make(Code::Internal, "ydoc_apply_update: doc_journal not configured");
    auto id_bytes = doc_id_of(request.doc_id);
    if (!id_bytes) return std::move(id_bytes.error());
    if (request.client_id == 0) return frame::invalid_argument("client_id must be non-zero");
    // Decoded in full before anything is claimed, so bytes that do not parse never reach the
    // journal.
    auto view = ydoc::decode_update(request.update);
    if (!view) return frame::invalid_argument("ydoc_apply_update: invalid Y-CRDT v1 update: " + view.error().text());
    // Taken from this update alone, not from the whole document, and while its bytes are still in
    // the request. Only the encoded length is kept, for the ack.
    const uint64_t vector_bytes = ydoc::encode_state_vector(ydoc::lone_update_state_vector(*view)).size();

    // Room before the number: a full journal refuses without spending a sequence number.
    auto room = journal->claim_room(request.update.size());
    if (!room) return RpcStatus::make(Code::ResourceExhausted, "ydoc_apply_update: " + room.error().text());
    // Converted to a value here, since the id's bytes are moved into the feed event further down.
    const U128 doc_id = ydoc::doc_id_from_bytes(*id_bytes);
    // Numbered per document and client. If the append below fails, nothing here gives the number
    // back.
    const uint64_t seq = journal->next_update_seq(doc_id, request.client_id);
    // The feed keeps its own copy; the journal takes the request's.
    const auto& feed = deps_.change_feed;
    // Copied before the append moves the payload out of the request; with no feed it stays empty
    // and no copy is made.
    api::Bytes published;
    if (feed) published = request.update;
    auto appended = journal->append(
        ydoc::UpdateBlob{
            .doc_id = doc_id, .client_id = request.client_id, .update_seq = seq, .payload = std::move(request.update)},
        std::move(*room));
    // Returning here also skips the publish, so no subscriber is sent an update that was not
    // stored.
    if (!appended) {
        return RpcStatus::make(Code::Internal, "ydoc_apply_update: journal append failed: " + appended.error().text());
    }
    // The feed is optional: without one the update is still stored and acknowledged.
    if (feed) {
        feed->publish(api::doc_updated_event(std::move(request.doc_id), request.client_id, seq, std::move(published),
                                             static_cast<uint64_t>(unix_micros_now())));
    }
    return rpc::reply(api::ydoc_apply_update_ack(ydoc::blob_key_value(appended->key), seq, vector_bytes));
}

// Reads the stored updates of the document and merges them afresh on each call; nothing is written
// back.
rpc::Outcome<api::YDocGetResponse> Handler::ydoc_get(transport::CallContext& call, api::YDocGetRequest request) {
    auto admitted = admit<rpc::Method::YDocGet>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    const auto& journal = deps_.doc_journal;
    if (!journal) return frame::not_configured("ydoc_get", "doc_journal");
    auto id_bytes = doc_id_of(request.doc_id);
    if (!id_bytes) return std::move(id_bytes.error());
    // A document with no stored blobs gets no refusal of its own here: its list goes to the
    // rebuild like any other.
    ydoc::DocumentBlobs stored = journal->read_document(ydoc::doc_id_from_bytes(*id_bytes));
    auto rebuilt = ydoc::rebuild_document(stored.blobs);
    if (!rebuilt) {
        // Both failures answer Internal, since the fault is in stored data and not in the request;
        // only the prefix tells a corrupt blob from update bytes that do not parse.
        const char* prefix = rebuilt.error().kind == ydoc::RebuildError::Kind::CorruptBlob
                                 ? "ydoc_get: corrupt blob: "
                                 : "ydoc_get: invalid update bytes: ";
        return RpcStatus::make(Code::Internal, prefix + rebuilt.error().text);
    }
    // The state and the update count come from the rebuild, the time of the latest append from the
    // journal's read.
    return rpc::reply(api::ydoc_get_reply(std::move(request.doc_id), std::move(rebuilt->state_update),
                                          rebuilt->update_count, static_cast<uint64_t>(stored.latest_append_micros)));
}

// Needs the feed but not the journal, and reads no stored updates: a client that wants the
// document's present state asks for it with ydoc_get. A malformed id is refused before a missing
// feed is reported, the reverse of the order the other two use for the journal.
transport::StreamOutcome Handler::ydoc_subscribe(transport::CallContext& call, api::YDocSubscribeRequest request) {
    auto admitted = admit<rpc::Method::YDocSubscribe>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    auto id_bytes = doc_id_of(request.doc_id);
    if (!id_bytes) return std::move(id_bytes.error());
    const auto& feed = deps_.change_feed;
    if (!feed) return frame::not_configured("ydoc_subscribe", "change_feed");
    // Each call gets a receiver of its own, so subscribers to the same document do not share one.
    return feed::open_doc_subscription(feed->new_receiver(), *id_bytes, forwarding_lane(call));
}

}  // namespace orvanel::handler

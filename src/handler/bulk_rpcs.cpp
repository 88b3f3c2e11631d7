// BulkInsert, InsertStream, BulkCreateNodes, BulkCreateEdges, BulkCreateRecords,
// BulkCreateVectorBlobs and BulkAttachEmbeddings. Every call is admitted once (gate, write
// permission) before a message is read; the client-streaming calls then read and convert
// their whole stream within the memory budget, count once and only then reach the engine. A
// cancel before the engine writes nothing and counts nothing. Each call is a coroutine that
// holds no thread while it waits for its client, and hops to the blocking lane only to write.
#include "api/bulk.h"
#include "feed/change_feed.h"
#include "handler/bulk_create_each.h"
#include "handler/bulk_stream.h"
#include "handler/handler.h"
#include "handler/reply_stream.h"
#include "wire/codec.h"
#include "wire/property_blob.h"

namespace orvanel::handler {

namespace {

using frame::RequestLabel;
using rpc::Method;

std::string_view rpc_name(Method method) {
    return rpc::method_info(method).name;
}

auto record_input_of = [](auto message) { return api::convert_record_input(message.header, std::move(message.body)); };

// Sends `item`, waiting without a thread while 16 replies wait unread: false once the client
// is gone (the item dropped).
rt::Async<bool> send_reply(rt::Sender<transport::ReplyItem>& replies, transport::ReplyItem item,
                           const rt::Scheduler* resume_on) {
    std::vector<transport::ReplyItem> one;
    one.push_back(std::move(item));
    return send_all(replies, std::move(one), resume_on);
}

// InsertStream's coroutine: one message at a time, converted where it arrives, counted as a
// CreateRecord and created on the blocking lane; each record is acknowledged before the next
// message is read, so a client that stops reading (16 replies waiting) stops the call from
// reading too. It holds no thread while it waits for a message or for room. The first refusal
// is the stream's last item.
rt::Detached run_insert_stream(std::shared_ptr<engine::Engine> engine,
                               rpc::TypedRequestStream<wire::GraphRecord> requests,
                               rt::Sender<transport::ReplyItem> replies, rt::Scheduler creates) {
    const rt::Scheduler* resume_on = requests.resumes_on();
    api::InsertStreamSequencer sequencer;
    for (;;) {
        auto next = co_await requests.next();
        auto* message = std::get_if<wire::GraphRecord>(&next);
        if (!message) {
            if (auto* status = std::get_if<transport::RpcStatus>(&next))
                co_await send_reply(replies, std::move(*status), resume_on);
            co_return;  // the end, or a cancel: the call is over
        }
        auto input = api::convert_record_input(message->header, std::move(message->body));
        if (!input) {
            co_await send_reply(replies, frame::invalid_argument(std::move(input).error()), resume_on);
            co_return;
        }
        if (!co_await rt::hop(creates)) {
            co_await send_reply(replies, transport::shutting_down(), resume_on);
            co_return;
        }
        if (requests.cancelled()) co_return;  // reset during the hop: nothing of it is written
        frame::count_request(RequestLabel::CreateRecord);
        auto created = engine->create_record(input->header, std::move(input->body));
        if (!created) {
            co_await send_reply(replies, layers::engine_error_to_status(created.error()), resume_on);
            co_return;
        }
        if (!co_await send_reply(replies, wire::encode(sequencer.ack(*created)), resume_on))
            co_return;  // the client is gone
    }
}

}  // namespace

template <Method Rpc, typename R, typename M, typename Convert, typename Write>
rt::Async<rpc::Outcome<R>> Handler::one_write_call(transport::CallContext& call, rpc::TypedRequestStream<M>& requests,
                                                   Convert convert, Write write) {
    auto admitted = admit<Rpc>(call);
    if (!admitted) co_return std::move(admitted).error();
    // Held until the write is over.
    auto charge = deps_.bulk_buffers->open(rpc_name(Rpc), call.held);
    auto items = co_await read_all(requests, charge, convert, []([[maybe_unused]] const M& message) -> size_t {
        // A batch written in one go hands the store each body as it came (the log writes it from
        // where it lies), but for one whose own first bytes read as a property blob's head: that
        // is stored anew behind an empty one, beside the body sent, until the batch is written.
        // Items written one at a time are charged nothing more.
        if constexpr (Rpc == Method::BulkInsert || Rpc == Method::BulkCreateVectorBlobs)
            return wire::has_property_blob(message.body) ? kBatchWriteCopies : 0;
        return 0;
    });
    if (!items) co_return std::move(items).error();
    // The one hop of the call: the engine may wait on the disk.
    if (!co_await rt::hop(blocking_)) co_return transport::shutting_down();
    // A client may end its stream and reset it at once (as on its deadline): a reset that came
    // during the hop is honoured, before anything is counted or written.
    if (requests.cancelled()) co_return cancelled_status();
    admitted->count();
    co_return write(std::move(*items));
}

rt::Async<rpc::Outcome<api::BulkInsertResponse>> Handler::bulk_insert(
    transport::CallContext& call, rpc::TypedRequestStream<api::CreateRequest> requests) {
    // Properties, durability, session and fencing token are dropped unread.
    co_return co_await one_write_call<Method::BulkInsert, api::BulkInsertResponse>(
        call, requests, record_input_of, [&](auto items) {
            return frame::answer<api::BulkInsertResponse>(
                deps_.engine->bulk_insert(std::move(items)),
                [](std::vector<Rid> rids) { return api::bulk_insert_reply(rids.size()); });
        });
}

transport::StreamOutcome Handler::insert_stream(transport::CallContext& call,
                                                rpc::TypedRequestStream<wire::GraphRecord> requests) {
    auto admitted = admit<Method::InsertStream>(call);
    if (!admitted) return std::move(admitted).error();
    // Each create waits on the disk: only the blocking lane runs them.
    if (!blocking_) return frame::not_configured("insert_stream", "runtime");
    auto [tx, rx] = rt::bounded_channel<transport::ReplyItem>(transport::kReplyStreamCapacity);
    run_insert_stream(deps_.engine, std::move(requests), std::move(tx), blocking_);
    return transport::ReplyStream{{}, std::move(rx)};
}

template <Method Rpc, typename M, typename Convert, typename Create>
rt::Async<rpc::Outcome<api::BulkCreateResponse>> Handler::create_each_call(transport::CallContext& call,
                                                                           rpc::TypedRequestStream<M>& requests,
                                                                           Convert convert, Create create) {
    co_return co_await one_write_call<Rpc, api::BulkCreateResponse>(call, requests, convert, [&](auto items) {
        std::vector<CreatedNote> notes;
        if (deps_.change_feed) {
            notes.reserve(items.size());
            for (const auto& item : items)
                notes.push_back({static_cast<uint32_t>(item.header.kind), item.header.valid_at});
        }
        // A cancel after the client's last message stops the loop before its next item; what
        // was created stays (each create is its own commit) and is announced.
        auto outcome = bulk_create_each(items, create, [&] { return requests.cancelled(); });
        if (deps_.change_feed) announce_created(*deps_.change_feed, notes, outcome);
        if (requests.cancelled()) return rpc::Outcome<api::BulkCreateResponse>(cancelled_status());
        return rpc::reply(api::bulk_create_reply(std::move(outcome)));
    });
}

rt::Async<rpc::Outcome<api::BulkCreateResponse>> Handler::bulk_create_nodes(
    transport::CallContext& call, rpc::TypedRequestStream<api::NodeCreateRequest> requests) {
    co_return co_await create_each_call<Method::BulkCreateNodes>(
        call, requests, record_input_of,
        [&](engine::RecordInput in) { return deps_.engine->create_record(in.header, std::move(in.body)); });
}

rt::Async<rpc::Outcome<api::BulkCreateResponse>> Handler::bulk_create_edges(
    transport::CallContext& call, rpc::TypedRequestStream<api::EdgeCreateRequest> requests) {
    // stream_index is decoded and never read: positions are counted here.
    co_return co_await create_each_call<Method::BulkCreateEdges>(
        call, requests, record_input_of,
        [&](engine::RecordInput in) { return deps_.engine->create_record(in.header, std::move(in.body)); });
}

rt::Async<rpc::Outcome<api::BulkCreateResponse>> Handler::bulk_create_records(
    transport::CallContext& call, rpc::TypedRequestStream<api::RecordCreateRequest> requests) {
    co_return co_await create_each_call<Method::BulkCreateRecords>(
        call, requests, api::convert_record_create_request,
        [&](engine::CreateRecordInput in) { return deps_.engine->create_record_with_properties(std::move(in)); });
}

rt::Async<rpc::Outcome<api::BulkCreateResponse>> Handler::bulk_create_vector_blobs(
    transport::CallContext& call, rpc::TypedRequestStream<api::VectorBlobCreateRequest> requests) {
    // elapsed_micros is the engine's own measure of the batch.
    co_return co_await one_write_call<Method::BulkCreateVectorBlobs, api::BulkCreateResponse>(
        call, requests, api::convert_vector_blob_request, [&](auto items) {
            return frame::answer<api::BulkCreateResponse>(deps_.engine->bulk_create_vector_blobs(std::move(items)),
                                                          api::bulk_create_reply);
        });
}

rt::Async<rpc::Outcome<api::BatchResponse>> Handler::bulk_attach_embeddings(
    transport::CallContext& call, rpc::TypedRequestStream<api::BulkEmbeddingItem> requests) {
    co_return co_await one_write_call<Method::BulkAttachEmbeddings, api::BatchResponse>(
        call, requests, api::convert_embedding_item, [&](auto items) {
            return frame::answer<api::BatchResponse>(
                deps_.engine->bulk_attach_embeddings(std::move(items)), [](engine::AttachOutcome outcome) {
                    return api::attach_embeddings_reply(outcome.inserted, outcome.missing);
                });
        });
}

}  // namespace orvanel::handler

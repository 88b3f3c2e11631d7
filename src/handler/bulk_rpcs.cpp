// BulkInsert, InsertStream, BulkCreateNodes, BulkCreateEdges, BulkCreateRecords,
// BulkCreateVectorBlobs and BulkAttachEmbeddings. Every call is admitted once (gate, write
// permission) before a message is read; the client-streaming calls then read and convert
// their whole stream within the memory budget, count once and only then reach the engine. A
// cancel before the engine writes nothing and counts nothing.
#include "api/convert_bulk.h"
#include "feed/change_feed.h"
#include "handler/bulk_create_each.h"
#include "handler/bulk_stream.h"
#include "handler/handler.h"
#include "wire/codec.h"

namespace orvanel::handler {

namespace {

using frame::RequestLabel;
using rpc::Method;

std::string_view rpc_name(Method method) { return rpc::method_info(method).name; }

auto record_input_of = [](auto message) { return api::convert_record_input(message.header, std::move(message.body)); };

// InsertStream's task: one message at a time, converted, counted as a CreateRecord and
// created; each record is acknowledged before the next message is read, so a client that
// stops reading (16 replies waiting) stops the task from reading too. The first refusal is
// the stream's last item.
void run_insert_stream(engine::Engine& engine, rpc::TypedRequestStream<wire::GraphRecord>& requests,
                       rt::Sender<rpc::ReplyItem>& replies) {
    api::InsertStreamSequencer sequencer;
    for (;;) {
        auto next = requests.next();
        auto* message = std::get_if<wire::GraphRecord>(&next);
        if (!message) {
            if (auto* status = std::get_if<rpc::RpcStatus>(&next)) replies.send(std::move(*status));
            return;  // the end, or a cancel: the call is over
        }
        auto input = api::convert_record_input(message->header, std::move(message->body));
        if (!input) {
            replies.send(frame::invalid_argument(std::move(input).error()));
            return;
        }
        frame::count_request(RequestLabel::CreateRecord);
        auto created = engine.create_record(input->header, std::move(input->body));
        if (!created) {
            replies.send(layers::engine_error_to_status(created.error()));
            return;
        }
        if (!replies.send(wire::encode(sequencer.ack(*created)))) return;  // the client is gone
    }
}

}  // namespace

template <Method Rpc, typename R, typename M, typename Convert, typename Write>
rpc::Outcome<R> Handler::one_write_call(RequestLabel label, rpc::CallContext& call,
                                        rpc::TypedRequestStream<M>& requests, Convert convert, Write write) {
    if (auto refused = admit<Rpc>(call)) return std::move(*refused);
    constexpr bool kOneBatch = Rpc == Method::BulkInsert || Rpc == Method::BulkCreateVectorBlobs;
    // Held until the write is over.
    auto charge = bulk_buffers_->open(rpc_name(Rpc), kOneBatch ? kBatchWriteCopies : 0);
    auto items = read_all(requests, charge, convert);
    if (!items) return std::move(items).error();
    frame::count_request(label);
    return write(std::move(*items));
}

rpc::Outcome<api::BulkInsertResponse> Handler::bulk_insert(rpc::CallContext& call,
                                                           rpc::TypedRequestStream<api::CreateRequest> requests) {
    // Properties, durability, session and fencing token are dropped unread.
    return one_write_call<Method::BulkInsert, api::BulkInsertResponse>(
        RequestLabel::BulkInsert, call, requests, record_input_of, [&](auto items) {
            return frame::answer<api::BulkInsertResponse>(
                engine_->bulk_insert(std::move(items)),
                [](std::vector<Rid> rids) { return api::bulk_insert_reply(rids.size()); });
        });
}

rpc::StreamOutcome Handler::insert_stream(rpc::CallContext& call, rpc::TypedRequestStream<wire::GraphRecord> requests) {
    if (auto refused = admit<Method::InsertStream>(call)) return std::move(*refused);
    if (!spawner_) return unserved("InsertStream");
    auto [tx, rx] = rt::bounded_channel<rpc::ReplyItem>(rpc::kReplyStreamCapacity);
    bool spawned = spawner_([engine = engine_, requests = std::move(requests), tx = std::move(tx)]() mutable {
        run_insert_stream(*engine, requests, tx);
    });
    if (!spawned) return rpc::RpcStatus::make(rpc::Code::Unavailable, "server is shutting down");
    return rpc::ReplyStream{{}, std::move(rx)};
}

template <Method Rpc, typename M, typename Convert, typename Create>
rpc::Outcome<api::BulkCreateResponse> Handler::create_each_call(rpc::CallContext& call,
                                                                rpc::TypedRequestStream<M>& requests,
                                                                Convert convert, Create create) {
    constexpr RequestLabel label = Rpc == Method::BulkCreateNodes   ? RequestLabel::BulkCreateNodes
                                   : Rpc == Method::BulkCreateEdges ? RequestLabel::BulkCreateEdges
                                                                    : RequestLabel::BulkCreateRecords;
    return one_write_call<Rpc, api::BulkCreateResponse>(label, call, requests, convert, [&](auto items) {
        std::vector<CreatedNote> notes;
        if (components_.change_feed) {
            notes.reserve(items.size());
            for (const auto& item : items)
                notes.push_back({static_cast<uint32_t>(item.header.kind), item.header.valid_at});
        }
        // A cancel after the client's last message stops the loop before its next item; what
        // was created stays (each create is its own commit) and is announced.
        auto outcome = bulk_create_each(items, create, [&] { return requests.cancelled(); });
        if (components_.change_feed) announce_created(*components_.change_feed, notes, outcome);
        if (requests.cancelled()) return rpc::Outcome<api::BulkCreateResponse>(cancelled_status());
        return rpc::reply(api::bulk_create_reply(std::move(outcome)));
    });
}

rpc::Outcome<api::BulkCreateResponse> Handler::bulk_create_nodes(
    rpc::CallContext& call, rpc::TypedRequestStream<api::NodeCreateRequest> requests) {
    return create_each_call<Method::BulkCreateNodes>(call, requests, record_input_of,
                            [&](engine::RecordInput in) { return engine_->create_record(in.header, std::move(in.body)); });
}

rpc::Outcome<api::BulkCreateResponse> Handler::bulk_create_edges(
    rpc::CallContext& call, rpc::TypedRequestStream<api::EdgeCreateRequest> requests) {
    // stream_index is decoded and never read: positions are counted here.
    return create_each_call<Method::BulkCreateEdges>(call, requests, record_input_of,
                            [&](engine::RecordInput in) { return engine_->create_record(in.header, std::move(in.body)); });
}

rpc::Outcome<api::BulkCreateResponse> Handler::bulk_create_records(
    rpc::CallContext& call, rpc::TypedRequestStream<api::RecordCreateRequest> requests) {
    return create_each_call<Method::BulkCreateRecords>(call, requests, api::convert_record_create_request,
                            [&](engine::CreateRecordInput in) {
                                return engine_->create_record_with_properties(std::move(in));
                            });
}

rpc::Outcome<api::BulkCreateResponse> Handler::bulk_create_vector_blobs(
    rpc::CallContext& call, rpc::TypedRequestStream<api::VectorBlobCreateRequest> requests) {
    // elapsed_micros is the engine's own measure of the batch.
    return one_write_call<Method::BulkCreateVectorBlobs, api::BulkCreateResponse>(
        RequestLabel::BulkCreateVectorBlobs, call, requests,
        api::convert_vector_blob_request, [&](auto items) {
            return frame::answer<api::BulkCreateResponse>(engine_->bulk_create_vector_blobs(std::move(items)),
                                                          api::bulk_create_reply);
        });
}

rpc::Outcome<api::BatchResponse> Handler::bulk_attach_embeddings(
    rpc::CallContext& call, rpc::TypedRequestStream<api::BulkEmbeddingItem> requests) {
    return one_write_call<Method::BulkAttachEmbeddings, api::BatchResponse>(
        RequestLabel::BulkAttachEmbeddings, call, requests, api::convert_embedding_item,
        [&](auto items) {
            return frame::answer<api::BatchResponse>(engine_->bulk_attach_embeddings(std::move(items)),
                                                     [](engine::AttachOutcome outcome) {
                                                         return api::attach_embeddings_reply(outcome.inserted,
                                                                                             outcome.missing);
                                                     });
        });
}

}  // namespace orvanel::handler

// Every request message of orvanel.v1 and the catalogue that names each one, so that the
// layer above can bind a decoder to each method by the method's request message name.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "api/requests_coord.h"
#include "api/requests_docs.h"
#include "api/requests_episodes.h"
#include "api/requests_records.h"
#include "api/requests_search.h"
#include "wire/codec.h"
#include "wire/messages.h"

namespace orvanel::api {

template <typename... M>
struct RequestList {};

// The top-level request messages and stream items, each once (one decoder serves every RPC
// that carries it). Each type's table() names it as the service definition does.
using RequestMessages = RequestList<
    // record, database, transaction and server requests
    TruncateKindRequest, RidRequest, TombstoneAtBatchRequest, DeleteByPropertyRequest, wire::TxHandle,
    DeleteRequest, CreateRequest, wire::EmptyRequest, UpdateRequest, PingRequest, TombstoneAtRequest,
    CountRecordsRequest, VectorBlobRid, GetTimelineRequest, DatabaseName,
    // search requests and bulk stream items
    FindByPropertyRequest, AnnRequest, TraversalRequest, NodeCreateRequest, EdgeCreateRequest,
    VectorBlobCreateRequest, RecordCreateRequest, BulkEmbeddingItem, wire::GraphRecord,
    // episode and conflict requests
    RecordEpisodeRequest, QueryEpisodesRequest, EpisodeFilter, EpisodeChainRequest, CoChangeRequest,
    ResolveConflictRequest,
    // lease, session, intent and node-state requests
    AcquireLeaseRequest, RenewLeaseRequest, ReleaseLeaseRequest, SessionHandshakeRequest, HeartbeatRequest,
    NodeStateRequest, wire::Intent,
    // document and subscribe requests
    YDocGetRequest, YDocApplyUpdateRequest, YDocSubscribeRequest, SubscribeRequest>;

// Decodes one request frame, or one stream item, into M from absent values.
template <typename M>
std::expected<M, wire::MessageDecodeError> decode_request(std::span<const uint8_t> bytes) {
    return wire::decode<M>(bytes);
}

// Runs f.template operator()<M>() for the request message M named `name` ("CreateRequest",
// "Intent", ...) and returns true; false when no request message has that name.
//   with_request_type(info.request, [&]<typename M>() { table[i] = &my_decode<M>; });
template <typename F>
bool with_request_type(std::string_view name, F&& f) {
    return [&]<typename... M>(RequestList<M...>) {
        return ((M::table().name() == name ? (f.template operator()<M>(), true) : false) || ...);
    }(RequestMessages{});
}

// Runs f.template operator()<M>() for every request message, in catalogue order.
template <typename F>
void for_each_request_type(F&& f) {
    [&]<typename... M>(RequestList<M...>) { (f.template operator()<M>(), ...); }(RequestMessages{});
}

}  // namespace orvanel::api

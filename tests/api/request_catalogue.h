// The catalogue of the request messages by name, so a test can take a message that another
// encoder names ("CreateRequest", "Intent", ...) to the type that decodes it.
#pragma once

#include <string_view>

#include "api/messages.h"

namespace orvanel::api {

template <typename... M>
struct RequestList {};

// The top-level request messages and stream items, each once (one decoder serves every RPC
// that carries it). Each type's table() names it as the service definition does.
using RequestMessages = RequestList<
    // record, database, transaction and server requests
    TruncateKindRequest, RidRequest, TombstoneAtBatchRequest, DeleteByPropertyRequest, wire::TxHandle, DeleteRequest,
    CreateRequest, wire::EmptyRequest, UpdateRequest, PingRequest, TombstoneAtRequest, CountRecordsRequest,
    VectorBlobRid, GetTimelineRequest, DatabaseName,
    // search requests and bulk stream items
    FindByPropertyRequest, AnnRequest, TraversalRequest, NodeCreateRequest, EdgeCreateRequest, VectorBlobCreateRequest,
    RecordCreateRequest, BulkEmbeddingItem, wire::GraphRecord,
    // episode and conflict requests
    RecordEpisodeRequest, QueryEpisodesRequest, EpisodeFilter, EpisodeChainRequest, CoChangeRequest,
    ResolveConflictRequest,
    // lease, session, intent and node-state requests
    AcquireLeaseRequest, RenewLeaseRequest, ReleaseLeaseRequest, SessionHandshakeRequest, HeartbeatRequest,
    NodeStateRequest, wire::Intent,
    // document and subscribe requests
    YDocGetRequest, YDocApplyUpdateRequest, YDocSubscribeRequest, SubscribeRequest>;

// Runs f.template operator()<M>() for the request message M named `name` ("CreateRequest",
// "Intent", ...) and returns true; false when no request message has that name.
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

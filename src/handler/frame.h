// The steps that every handler operation shares, around its one engine operation. The leader
// fence and the lease manager are optional components: without them their steps let every call
// through. The metric steps are the metric set's typed hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "coord/leader_fence.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/request_memory.h"
#include "layers/error_map.h"
#include "layers/metric_hooks.h"
#include "layers/policy.h"
#include "layers/query_shape.h"
#include "rpc/method_table.h"
#include "rpc/metric_labels.h"
#include "rpc/service.h"

namespace orvanel::coord {
class LeaseManager;
}

namespace orvanel::handler::frame {

using rpc::QueryShapeKind;
using rpc::RequestLabel;

// The caller's leader term: the first "x-orvanel-leader-term" value, 0 when absent or malformed.
inline uint64_t caller_leader_term(const transport::Metadata& metadata) {
    for (const auto& [name, value] : metadata)
        if (name == coord::kLeaderTermHeader) return coord::parse_leader_term(value);
    return 0;
}
// A refused call: counted under the method's name, FailedPrecondition with the fence's text.
transport::RpcStatus fence_refusal(rpc::Method method, const coord::FenceRejection& rejection);
// Leader-term gate of a gated method: without a fence every call passes. The passing path is
// inline, takes no lock and allocates nothing.
template <rpc::Method M>
requires(rpc::method_gate(M) ==
         rpc::Gate::Gated) std::optional<transport::RpcStatus> leader_term_gate(const coord::FenceState* fence,
                                                                                const transport::CallContext& call) {
    if (!fence) return std::nullopt;
    auto rejection = coord::check_fence(*fence, caller_leader_term(call.metadata));
    if (!rejection) [[likely]]
        return std::nullopt;
    return fence_refusal(M, *rejection);
}
// Permission on database "*" for the method's action: asked only when a policy is attached,
// the method has an action and the call carries a principal. Refusal: PermissionDenied
// "principal '<name>' lacks permission for this operation".
std::optional<transport::RpcStatus> check_permission(const layers::Policy* policy, rpc::Method method,
                                                     const transport::CallContext& call);
// Fencing token of `method`'s write (CreateRecord, RecordEpisode; its operation name labels a
// rejection): a token of 0, or no lease manager, passes; otherwise it must be the newest token
// issued for `rid`.
std::optional<transport::RpcStatus> check_fencing_token(const coord::LeaseManager* leases, rpc::Method method,
                                                        uint64_t rid, uint64_t token);

// vestrion_grpc_requests_total{rpc}: raised after every check, right before the engine.
using layers::count_request;
// orvanel_create_record_duration_seconds{durability="barrier"}: a timer started right before
// the engine operation, observed when it ends, failed or not.
using layers::time_create_record;
// orvanel_record_episode_duration_seconds{durability="barrier"}: from right after the counter
// to the end of the engine call and the change-feed publication.
using layers::time_record_episode;
// orvanel_query_shape_latency_seconds, for successful reads only: the kind, the as-of time
// (0 or the largest 64-bit value for the latest state), the result size, the seconds since the
// instant taken right before the counter.
using layers::observe_query_shape;

// A call that passed its method's admission; `count()` raises the request counter under the
// method's label where the handler's steps put it. InsertStream has no label: each of its items
// counts as the CreateRecord it performs.
template <rpc::Method M>
struct Admitted {
    void count() const requires(rpc::request_label_of(M).has_value()) { count_request(*rpc::request_label_of(M)); }
};
// The steps before a method's own, as its row says: the leader-term gate of a gated method,
// then the permission step. The first refusal is the call's answer.
template <rpc::Method M>
std::expected<Admitted<M>, transport::RpcStatus> admit(const coord::FenceState* fence, const layers::Policy* policy,
                                                       const transport::CallContext& call) {
    if constexpr (rpc::method_gate(M) == rpc::Gate::Gated) {
        if (auto refused = leader_term_gate<M>(fence, call)) return std::unexpected(std::move(*refused));
    }
    if (auto refused = check_permission(policy, M, call)) return std::unexpected(std::move(*refused));
    return Admitted<M>{};
}

inline double seconds_since(MonoClock::time_point start) {
    return std::chrono::duration<double>(MonoClock::now() - start).count();
}

inline transport::RpcStatus invalid_argument(std::string text) {
    return transport::RpcStatus::make(transport::Code::InvalidArgument, std::move(text));
}

// `bytes` of the request memory budget for what a call copies on its way to the engine, held
// until the call drops it. Refusal: ResourceExhausted "<Rpc>: server request memory budget full
// (<limit> bytes); retry later".
inline std::expected<RequestMemory::Hold, transport::RpcStatus> take_request_memory(
    rpc::Method method, size_t bytes, RequestMemory& memory = RequestMemory::process()) {
    if (auto hold = memory.take(bytes)) return std::move(*hold);
    return std::unexpected(transport::RpcStatus::make(
        transport::Code::ResourceExhausted, request_memory_full_text(rpc::method_info(method).name, memory.limit())));
}

// A missing optional component: Unimplemented "<operation>: <slot> not configured".
inline transport::RpcStatus not_configured(std::string_view operation, std::string_view slot) {
    return transport::RpcStatus::make(transport::Code::Unimplemented,
                                      std::string(operation) + ": " + std::string(slot) + " not configured");
}

// The engine's result as the reply that `fill` makes of its value, or its error's status.
template <typename R, typename T, typename Fill>
rpc::Outcome<R> answer(Result<T> result, Fill fill) {
    if (!result) return layers::engine_error_to_status(result.error());
    if constexpr (std::is_void_v<T>) {
        return rpc::reply<R>(fill());
    } else {
        return rpc::reply<R>(fill(std::move(*result)));
    }
}

}  // namespace orvanel::handler::frame

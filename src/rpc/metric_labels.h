// The label values of the service's request metrics, so the handler steps and the metric set
// name a call by an enum, never by a string of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rpc/method_table.h"
#include "rpc/service_methods.h"

namespace orvanel::rpc {

// The `rpc` label of the request counter: every method of the service, plus TraverseWalk (the
// walk a traversal performs). The one bidirectional method (InsertStream) has no label of its
// own: each of its items counts as the CreateRecord it performs.
// ORVANEL_REQUEST_LABELS() expands ORVANEL_LABEL_OF(Label) for every label, in enum order.
#define ORVANEL_REQUEST_LABEL_Unary(M) ORVANEL_LABEL_OF(M)
#define ORVANEL_REQUEST_LABEL_ServerStreaming(M) ORVANEL_LABEL_OF(M)
#define ORVANEL_REQUEST_LABEL_ClientStreaming(M) ORVANEL_LABEL_OF(M)
#define ORVANEL_REQUEST_LABEL_Bidirectional(M)
#define ORVANEL_REQUEST_LABEL(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_REQUEST_LABEL_##Kind(M)
#define ORVANEL_REQUEST_LABELS() ORVANEL_SERVICE_METHODS(ORVANEL_REQUEST_LABEL) ORVANEL_LABEL_OF(TraverseWalk)

enum class RequestLabel : uint8_t {
#define ORVANEL_LABEL_OF(L) L,
    ORVANEL_REQUEST_LABELS()
#undef ORVANEL_LABEL_OF
};
#define ORVANEL_LABEL_OF(L) +1
inline constexpr size_t kRequestLabelCount = 0 ORVANEL_REQUEST_LABELS();
#undef ORVANEL_LABEL_OF

// The method's own label: none for InsertStream.
constexpr std::optional<RequestLabel> request_label_of(Method method) {
    switch (method) {
#define ORVANEL_LABEL_CASE_Unary(M) \
    case Method::M:                 \
        return RequestLabel::M;
#define ORVANEL_LABEL_CASE_ServerStreaming(M) ORVANEL_LABEL_CASE_Unary(M)
#define ORVANEL_LABEL_CASE_ClientStreaming(M) ORVANEL_LABEL_CASE_Unary(M)
#define ORVANEL_LABEL_CASE_Bidirectional(M) \
    case Method::M:                         \
        return std::nullopt;
#define ORVANEL_LABEL_CASE(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_LABEL_CASE_##Kind(M)
        ORVANEL_SERVICE_METHODS(ORVANEL_LABEL_CASE)
#undef ORVANEL_LABEL_CASE
#undef ORVANEL_LABEL_CASE_Unary
#undef ORVANEL_LABEL_CASE_ServerStreaming
#undef ORVANEL_LABEL_CASE_ClientStreaming
#undef ORVANEL_LABEL_CASE_Bidirectional
    }
    return std::nullopt;  // not a method
}

// The label's text: "CreateRecord", "TraverseWalk", ...
std::string_view request_label_text(RequestLabel label);

// The kinds of read whose latency is observed per query shape, one per observing RPC. The
// values are stable: they index the metric's series.
enum class QueryShapeKind : uint8_t {
    LookupByRid = 0,
    Traverse = 1,
    AnnSearch = 2,
    QueryEpisodes = 3,
    GetNodeState = 4,
    GetTimeline = 5,
    Count = 6,  // CountRecords
    FindByProperty = 7,
};
inline constexpr size_t kQueryShapeKindCount = 8;

}  // namespace orvanel::rpc

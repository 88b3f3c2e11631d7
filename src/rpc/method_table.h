// The methods of orvanel.v1.Orvanel as the server routes them: the Method enum and one row per
// method (paths, call kinds, message names, lanes, gates, ends), all generated from
// ORVANEL_SERVICE_METHODS, and the transport route of each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rpc/service_methods.h"
#include "transport/route.h"

namespace orvanel::rpc {

enum class Method : uint8_t {
#define ORVANEL_METHOD_ENUM(M, op, Req, Rep, Kind, Lane, Gate, End) M,
    ORVANEL_SERVICE_METHODS(ORVANEL_METHOD_ENUM)
#undef ORVANEL_METHOD_ENUM
};
#define ORVANEL_METHOD_ONE(M, op, Req, Rep, Kind, Lane, Gate, End) +1
inline constexpr size_t kMethodCount = 0 ORVANEL_SERVICE_METHODS(ORVANEL_METHOD_ONE);
#undef ORVANEL_METHOD_ONE

using transport::CallKind;

// Where an operation may run. Inline: answers from memory at once, on the io thread of our
// HTTP/2 layer that read the request (no I/O, no wait on a lock that anyone holds for long).
// Cheap: answers from memory on the cheap lane and may take locks, never one held across I/O.
// Blocking: runs on the blocking lane and may wait on the disk.
enum class Lane : uint8_t { Inline, Cheap, Blocking };

// Whether the handler runs the leader-term gate before anything else (the state-changing calls
// that a deposed leader must not make).
enum class Gate : uint8_t { Open, Gated };

// Whether a reply stream ends by itself (Finite) or runs until the caller or the server stops
// it (Endless: the subscriptions).
enum class End : uint8_t { Finite, Endless };

// The method's gate, known at compile time so that an open method's handler carries no gate.
constexpr Gate method_gate(Method m) {
    switch (m) {
#define ORVANEL_METHOD_GATE(M, op, Req, Rep, Kind, Lane, G, End) \
    case Method::M:                                              \
        return Gate::G;
        ORVANEL_SERVICE_METHODS(ORVANEL_METHOD_GATE)
#undef ORVANEL_METHOD_GATE
    }
    return Gate::Gated;  // not a method
}

struct MethodInfo {
    Method method;
    std::string_view name;
    std::string_view path;       // "/orvanel.v1.Orvanel/" + name
    std::string_view operation;  // the Service operation: "create_record"
    CallKind kind;
    std::string_view request;  // request message (or stream item) name
    std::string_view reply;    // reply message (or stream item) name
    Lane lane;
    Gate gate;
    End end;
};

const std::array<MethodInfo, kMethodCount>& method_table();
inline const MethodInfo& method_info(Method m) {
    return method_table()[static_cast<size_t>(m)];
}

// The route the transport carries for `m`; its id is the Method.
transport::Route route_of(Method m);
inline Method method_of(const transport::Route& route) {
    return static_cast<Method>(route.id);
}

// Exact, case-sensitive match of a request path (any query already stripped).
std::optional<Method> match_path(std::string_view path);
// "/orvanel.v1.Orvanel/" and at least one more byte: the paths the service (and with it the
// interceptor) answers; every other path is Unimplemented before anything runs.
bool under_service_prefix(std::string_view path);

}  // namespace orvanel::rpc

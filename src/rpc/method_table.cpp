/*
 * Builds the table of methods from the service's method list and matches request paths against it.
 * Rows follow the list's order, as the Method enum does, so a Method doubles as its row index.
 * Matching goes through an index by path length, built once on the first call, and compares only
 * the few rows whose path is as long as the request's.
 */
#include "rpc/method_table.h"

namespace orvanel::rpc {

#define ORVANEL_SERVICE_PATH "/orvanel.v1.Orvanel/"

namespace {

// "api::CreateRequest" -> "CreateRequest": the list's C++ types carry their message's name.
constexpr std::string_view unqualified(std::string_view type) {
    // For "api::CreateRequest" the last colon is at 4, so the text from 5 on is kept; a name
    // without a colon is returned whole.
    size_t colon = type.rfind(':');
    return colon == std::string_view::npos ? type : type.substr(colon + 1);
}

}  // namespace

const std::array<MethodInfo, kMethodCount>& method_table() {
    static constexpr std::array<MethodInfo, kMethodCount> table = {
// clang-format off
#define ORVANEL_METHOD_ROW(M, op, Req, Rep, Kind, L, G, E) \
    MethodInfo{Method::M, #M, ORVANEL_SERVICE_PATH #M, #op, CallKind::Kind, unqualified(#Req), unqualified(#Rep), Lane::L, Gate::G, End::E},
        // clang-format on
        ORVANEL_SERVICE_METHODS(ORVANEL_METHOD_ROW)
#undef ORVANEL_METHOD_ROW
    };
    return table;
}

transport::Route route_of(Method m) {
    const MethodInfo& info = method_info(m);
    return transport::Route{static_cast<uint32_t>(m), info.kind, info.end == End::Endless};
}

namespace {
constexpr std::string_view kPrefix = ORVANEL_SERVICE_PATH;
// The prefix has 20 bytes, so these bounds admit method names of 4 to 21 characters. They must
// cover every method: a shorter path would never match, and a longer one would index past the
// arrays below.
constexpr size_t kMinPath = 24, kMaxPath = 41;

// Methods grouped by path length, so a match compares only candidates of the same length.
struct LengthIndex {
    std::array<std::array<int8_t, kMethodCount>, kMaxPath + 1> by_len{};
    std::array<uint8_t, kMaxPath + 1> count{};
    constexpr LengthIndex(const std::array<MethodInfo, kMethodCount>& t) {
        for (size_t i = 0; i < t.size(); ++i) {
            size_t len = t[i].path.size();
            // Row numbers are stored as int8_t, which holds them up to 127.
            by_len[len][count[len]++] = static_cast<int8_t>(i);
        }
    }
};
}  // namespace

std::optional<Method> match_path(std::string_view path) {
    static const LengthIndex index(method_table());
    // Must come before the lookup in index.count, which has no entry beyond kMaxPath.
    if (path.size() < kMinPath || path.size() > kMaxPath) return std::nullopt;
    if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    const auto& table = method_table();
    for (uint8_t i = 0; i < index.count[path.size()]; ++i) {
        const MethodInfo& m = table[static_cast<size_t>(index.by_len[path.size()][i])];
        if (m.path == path) return m.method;
    }
    return std::nullopt;
}

bool under_service_prefix(std::string_view path) {
    return path.size() > kPrefix.size() && path.starts_with(kPrefix);
}

}  // namespace orvanel::rpc

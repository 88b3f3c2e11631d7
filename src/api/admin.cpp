// Tables and filling rules of the admin requests and replies.
#include "api/admin.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// The table is a function-local static, built once on the first call even when threads race to it,
// and shared by reference afterwards. Each entry binds a wire number to a member, so renumbering
// one breaks peers that use the old numbers.
const MessageTable& PingRequest::table() {
    static const MessageTable t("PingRequest", field<&PingRequest::client_version>(1, "client_version"),
                                field<&PingRequest::client_protocol_major>(2, "client_protocol_major"),
                                field<&PingRequest::client_protocol_minor>(3, "client_protocol_minor"));
    return t;
}

const MessageTable& DatabaseName::table() {
    static const MessageTable t("DatabaseName", field<&DatabaseName::name>(1, "name"));
    return t;
}

const MessageTable& PingResponse::table() {
    static const MessageTable t("PingResponse", field<&PingResponse::server_version>(1, "server_version"),
                                field<&PingResponse::git_sha>(2, "git_sha"),
                                field<&PingResponse::server_protocol_major>(3, "server_protocol_major"),
                                field<&PingResponse::server_protocol_minor>(4, "server_protocol_minor"));
    return t;
}

const MessageTable& GetServerInfoResponse::table() {
    static const MessageTable t("GetServerInfoResponse", field<&GetServerInfoResponse::version>(1, "version"),
                                field<&GetServerInfoResponse::uptime_ms>(2, "uptime_ms"),
                                field<&GetServerInfoResponse::reserved_count>(3, "reserved_count"),
                                field<&GetServerInfoResponse::engine>(4, "engine"));
    return t;
}

const MessageTable& ListDatabasesResponse::table() {
    static const MessageTable t("ListDatabasesResponse", field<&ListDatabasesResponse::names>(1, "names"));
    return t;
}

// Only an absent setting falls back to the default; a configured 0 stays 0, and then any client
// sending a non-zero major mismatches.
uint32_t server_protocol_major(std::optional<uint32_t> configured) {
    return configured.value_or(kDefaultProtocolMajor);
}

// Client 0 against server 1 passes, 2 against 1 gives "protocol major mismatch: client=2
// server=1". Minor versions play no part.
std::optional<std::string> ping_protocol_mismatch(uint32_t client_major, uint32_t server_major) {
    if (client_major == 0 || client_major == server_major) return std::nullopt;
    return "protocol major mismatch: client=" + std::to_string(client_major) +
           " server=" + std::to_string(server_major);
}

// Values are matched to members by position, so reordering the two strings in PingResponse would
// compile and swap their contents. The minor is fixed at 0.
PingResponse ping_reply(uint32_t server_major) {
    return PingResponse{std::string(kServerVersion), std::string(kGitSha), server_major, 0};
}

// Also positional: uptime_ms and reserved_count are both 64-bit counts, and swapping them would go
// unnoticed by the compiler.
GetServerInfoResponse server_info_reply(const ServerInfo& info) {
    return GetServerInfoResponse{info.version, info.uptime_ms, info.reserved_count, info.engine};
}

ListDatabasesResponse list_databases_reply(std::vector<std::string> names) {
    return ListDatabasesResponse{std::move(names)};
}

}  // namespace orvanel::api

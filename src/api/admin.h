// Requests and replies of the admin RPCs (Ping, GetServerInfo, ListDatabases, CreateDatabase,
// DropDatabase) and the rules that fill the replies. GetServerInfo and ListDatabases take
// wire::EmptyRequest; the database RPCs answer with the shared WriteAck.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/common.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct PingRequest {
    std::string client_version;
    uint32_t client_protocol_major = 0;  // 0: no check
    uint32_t client_protocol_minor = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

// CreateDatabase's and DropDatabase's request.
struct DatabaseName {
    std::string name;
    static const wire::MessageTable& table();
    friend bool operator==(const DatabaseName&, const DatabaseName&) = default;
};

struct PingResponse {
    std::string server_version;
    std::string git_sha;
    uint32_t server_protocol_major = 0;
    uint32_t server_protocol_minor = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PingResponse&, const PingResponse&) = default;
};

struct GetServerInfoResponse {
    std::string version;
    uint64_t uptime_ms = 0;
    uint64_t reserved_count = 0;
    std::string engine;
    static const wire::MessageTable& table();
    friend bool operator==(const GetServerInfoResponse&, const GetServerInfoResponse&) = default;
};

struct ListDatabasesResponse {
    std::vector<std::string> names;
    static const wire::MessageTable& table();
    friend bool operator==(const ListDatabasesResponse&, const ListDatabasesResponse&) = default;
};

// ---- filling rules ---------------------------------------------------------------------

using engine::ServerInfo;

inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kGitSha = "unknown";
inline constexpr uint32_t kDefaultProtocolMajor = 1;

// The handler's configured major, or 1.
uint32_t server_protocol_major(std::optional<uint32_t> configured);
// "protocol major mismatch: client=<c> server=<s>" when the client sent a non-zero major
// that differs from the server's (the call fails with FailedPrecondition); else nullopt.
std::optional<std::string> ping_protocol_mismatch(uint32_t client_major, uint32_t server_major);
PingResponse ping_reply(uint32_t server_major);

GetServerInfoResponse server_info_reply(const ServerInfo& info);
ListDatabasesResponse list_databases_reply(std::vector<std::string> names);

}  // namespace orvanel::api

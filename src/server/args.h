// The command line of orvanel-server: thirteen long options parsed into Args.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/socket_address.h"

namespace orvanel::server {

inline constexpr const char* kServerVersion = "0.1.0";

struct Args {
    SocketAddress bind{"0.0.0.0", 50051, false};
    std::optional<std::string> data_dir;
    bool require_auth = false;
    std::optional<std::string> auth_token_store;
    std::optional<std::string> policy;
    uint32_t rate_limit_rps = 0;
    uint32_t rate_limit_burst = 0;
    bool audit = false;
    std::optional<SocketAddress> metrics_bind;
    std::optional<uint64_t> wal_segment_bytes;
    std::optional<uint16_t> vector_dims;
    std::string default_db = "default";
    bool follower_reads = false;
};

// The process must end: help or version (status 0, text for stdout) or a bad command line
// (status 2, text for stderr).
struct ParseExit {
    int status;
    std::string out;
    std::string err;
};

// Pure parse of the arguments after the program path; `program` is the usage line's name.
std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                 const std::string& program = "orvanel-server");

// Parses the process's arguments; prints and exits on help, version or a bad command line.
Args parse_args(int argc, char** argv);

std::string help_text(const std::string& program);

}  // namespace orvanel::server

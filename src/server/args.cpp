/*
 * Turns the server's command line into settings, or into a message and an exit status. A constant
 * table, built on first use, holds a row per option; the help text is printed from it and the
 * parser looks arguments up in it, so a new row reaches both. Each row carries a function that
 * checks the text, stores it in Args and gives back a reason when it refuses. Parsing itself
 * neither prints nor exits, which lets it be called on any list of strings; parse_args is the
 * wrapper that writes the message and ends the process.
 */
#include "server/args.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

namespace orvanel::server {

namespace {

struct OptionDef {
    const char* name;        // without the leading dashes
    const char* value_name;  // nullptr for a flag
    // Shown in the help and nowhere else: the parser never applies it, so an omitted option leaves
    // Args as constructed. Change the two together.
    const char* default_text;
    const char* help;
    // Stores a value (or, for a flag, true); returns a reason on a bad value.
    std::function<std::optional<std::string>(Args&, const std::string&)> apply;
};

// Accepts digits alone: no sign, space or empty text, though leading zeros pass. `max` must be at
// least 9, or `max - d` below would wrap.
std::optional<uint64_t> parse_unsigned(const std::string& s, uint64_t max) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d > max without overflowing. With max 65535 and v 6553, a 5 passes (65530
        // / 10 = 6553) and a 6 is refused (65529 / 10 = 6552).
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::string> set_address(SocketAddress& out, const std::string& v) {
    auto a = parse_socket_address(v);
    if (!a) return "expected a literal IP address and a port (e.g. 0.0.0.0:50051 or [::1]:50051)";
    out = *a;
    return std::nullopt;
}

// The bound comes from the type of `out`, so the cast cannot lose digits: for a uint16_t, 65536 is
// refused and the message names 65535. On failure `out` keeps its value.
template <typename T>
std::optional<std::string> set_unsigned(T& out, const std::string& v) {
    auto n = parse_unsigned(v, std::numeric_limits<T>::max());
    if (!n) return "expected a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max());
    out = static_cast<T>(*n);
    return std::nullopt;
}

std::optional<std::string> set_path(std::optional<std::string>& out, const std::string& v) {
    // Reached by `--policy=` or an empty argument; refusing it means a path that is set is never
    // empty.
    if (v.empty()) return "a path must not be empty";
    out = v;
    return std::nullopt;
}

// Row order matters twice: the help prints in it, and the parser's `seen` flags are indexed by it.
// The table never changes once built, so references into it stay valid.
const std::vector<OptionDef>& options() {
    static const std::vector<OptionDef> defs = {
        {"bind", "BIND", "0.0.0.0:50051", "Bind address",
         [](Args& a, const std::string& v) { return set_address(a.bind, v); }},
        {"data-dir", "DATA_DIR", nullptr,
         "Data directory for the real engine. When omitted the server runs against the in-memory "
         "`MockEngine`",
         [](Args& a, const std::string& v) { return set_path(a.data_dir, v); }},
        {"require-auth", nullptr, nullptr,
         "Require a valid bearer token on every RPC. Unauthenticated calls are rejected with "
         "UNAUTHENTICATED. Without this flag a call that carries no bearer token runs as the "
         "anonymous principal (useful for dev / smoke tests)",
         [](Args& a, const std::string&) {
             a.require_auth = true;
             return std::optional<std::string>();
         }},
        {"auth-token-store", "AUTH_TOKEN_STORE", nullptr,
         "Path to the bearer-token store file (a TOML file of token entries). Without this flag an "
         "empty in-memory store is used",
         [](Args& a, const std::string& v) { return set_path(a.auth_token_store, v); }},
        {"policy", "POLICY", nullptr,
         "Path to the RBAC policy TOML file. When omitted all authenticated principals are granted "
         "full access (AllowAll policy)",
         [](Args& a, const std::string& v) { return set_path(a.policy, v); }},
        {"rate-limit-rps", "RATE_LIMIT_RPS", "0",
         "Global rate limit: requests per second. Applied per-token (callers without a bearer "
         "token share one bucket). Default: 0 (disabled — recommended for local dev). Set a "
         "positive value when hosting for multi-tenant customers",
         [](Args& a, const std::string& v) { return set_unsigned(a.rate_limit_rps, v); }},
        {"rate-limit-burst", "RATE_LIMIT_BURST", "0",
         "Capacity of each token bucket of the rate limiter. Default: 0. Only meaningful when "
         "--rate-limit-rps > 0",
         [](Args& a, const std::string& v) { return set_unsigned(a.rate_limit_burst, v); }},
        {"audit", nullptr, nullptr,
         "Enable audit logging. Audit events are written to a rolling NDJSON file under "
         "<data-dir>/audit/ (or the current directory when --data-dir is unset). The broadcast "
         "channel is always active; this flag enables the file sink",
         [](Args& a, const std::string&) {
             a.audit = true;
             return std::optional<std::string>();
         }},
        {"metrics-bind", "METRICS_BIND", nullptr,
         "Metrics bind address. When set, a Prometheus /metrics endpoint is served on this address",
         [](Args& a, const std::string& v) {
             // Parsed into a local so that the setting stays unset when the address is bad.
             SocketAddress s;
             auto err = set_address(s, v);
             if (!err) a.metrics_bind = s;
             return err;
         }},
        {"wal-segment-bytes", "WAL_SEGMENT_BYTES", nullptr, "WAL segment size in bytes. Only relevant with --data-dir",
         [](Args& a, const std::string& v) {
             uint64_t n = 0;
             auto err = set_unsigned(n, v);
             if (!err) a.wal_segment_bytes = n;
             return err;
         }},
        {"vector-dims", "VECTOR_DIMS", nullptr,
         "HNSW vector dimensionality. Must match the dimensions of the `VectorBlob` records that "
         "callers insert; mismatched vectors are silently dropped from the index at insert time. "
         "Default: engine default (64)",
         [](Args& a, const std::string& v) {
             // The width of this local sets the accepted range, 0 to 65535.
             uint16_t n = 0;
             auto err = set_unsigned(n, v);
             if (!err) a.vector_dims = n;
             return err;
         }},
        {"default-db", "DEFAULT_DB", "default",
         "Default logical database for RPCs that do not carry an explicit database selector.",
         [](Args& a, const std::string& v) {
             a.default_db = v;
             return std::optional<std::string>();
         }},
        {"follower-reads", nullptr, nullptr,
         "Allow reads from follower replicas. When unset all reads are routed to the leader",
         [](Args& a, const std::string&) {
             a.follower_reads = true;
             return std::optional<std::string>();
         }},
    };
    return defs;
}

// Status 2 with the text in `err` and nothing in `out`, so parse_args sends it to stderr; help and
// version use status 0 and `out`.
ParseExit usage_error(const std::string& program, const std::string& what) {
    return ParseExit{2, "",
                     "error: " + what + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, run '" +
                         program + " --help'.\n"};
}

// Gives `--bind <BIND>` for an option with a value and `--audit` for a flag.
std::string option_label(const OptionDef& d) {
    std::string s = std::string("--") + d.name;
    if (d.value_name) s += std::string(" <") + d.value_name + ">";
    return s;
}

}  // namespace

std::string help_text(const std::string& program) {
    std::string out = "Orvanel gRPC server\n\nUsage: " + program + " [OPTIONS]\n\nOptions:\n";
    for (const auto& d : options()) {
        out += "      " + option_label(d) + "\n          " + d.help + "\n";
        if (d.default_text) out += std::string("          [default: ") + d.default_text + "]\n";
        out += "\n";
    }
    // Written by hand because these two have no row in the table; the parser matches them before
    // it looks there.
    out += "  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n";
    return out;
}

// Works left to right and stops at the first help, version or error, so a bad option placed before
// `--help` is reported instead of the help.
std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& argv, const std::string& program) {
    Args args;
    std::vector<bool> seen(options().size(), false);
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-h" || arg == "--help") return ParseExit{0, help_text(program), ""};
        if (arg == "-V" || arg == "--version") {
            return ParseExit{0, std::string("orvanel-server ") + kServerVersion + "\n", ""};
        }
        // Refuses plain words, single-dash options and a bare `--`, which has no special meaning
        // here.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            return usage_error(program, "unexpected argument '" + arg + "'");
        }
        std::string name = arg.substr(2);
        std::optional<std::string> joined;
        // Splits at the first `=`, so `--policy=a=b` gives the name `policy` and the value `a=b`.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            joined = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        size_t idx = 0;
        while (idx < options().size() && name != options()[idx].name) ++idx;
        // Names must match in full; abbreviations end here too.
        if (idx == options().size()) return usage_error(program, "unexpected argument '" + arg + "'");
        const OptionDef& d = options()[idx];
        if (seen[idx]) {
            return usage_error(program, "the argument '" + option_label(d) + "' cannot be used more than once");
        }
        seen[idx] = true;
        std::string value;
        if (!d.value_name) {
            // Even an empty value, as in `--audit=`, is refused for a flag.
            if (joined) {
                return usage_error(
                    program, "unexpected value '" + *joined + "' for '" + option_label(d) + "': it takes no value");
            }
        } else if (joined) {
            value = *joined;
        } else if (i + 1 < argv.size()) {
            // The next argument is taken whatever it looks like: `--policy --audit` makes
            // `--audit` the path. The increment keeps the loop from reading it again as an option.
            value = argv[++i];
        } else {
            return usage_error(program, "a value is required for '" + option_label(d) + "' but none was supplied");
        }
        if (auto reason = d.apply(args, value)) {
            return usage_error(program, "invalid value '" + value + "' for '" + option_label(d) + "': " + *reason);
        }
    }
    return args;
}

Args parse_args(int argc, char** argv) {
    // Drops the program name; with argc 0 both ends are equal and the list is empty.
    std::vector<std::string> rest(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "orvanel-server";
    auto outcome = parse_command_line(rest, program);
    if (auto* a = std::get_if<Args>(&outcome)) return std::move(*a);
    const auto& exit = std::get<ParseExit>(outcome);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Does not return, so callers of parse_args continue only with complete settings.
    std::exit(exit.status);
}

}  // namespace orvanel::server

/*
 * Checks how a command line becomes either a filled Args or a ParseExit, which carries an exit
 * status and the text to print. Refused input gives status 2 with its message in err and nothing
 * in out, while help and version give status 0 with their text in out. Numeric options are tried
 * at the top of their range in the accepted cases and one past it in the refused ones.
 */
#include <gtest/gtest.h>

#include "server/args.h"

namespace orvanel::server {
namespace {

// The list holds only the arguments, without a program name: an empty one parses to the defaults.
std::variant<Args, ParseExit> parse(std::vector<std::string> argv) {
    return parse_command_line(argv);
}

TEST(CommandLine, Defaults) {
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    const Args& a = std::get<Args>(r);
    EXPECT_EQ(a.bind.to_string(), "0.0.0.0:50051");
    EXPECT_FALSE(a.data_dir);
    EXPECT_FALSE(a.require_auth || a.audit || a.follower_reads);
    EXPECT_EQ(a.rate_limit_rps, 0u);
    EXPECT_EQ(a.rate_limit_burst, 0u);
    EXPECT_FALSE(a.metrics_bind || a.wal_segment_bytes || a.vector_dims || a.policy || a.auth_token_store);
    EXPECT_EQ(a.default_db, "default");
}

TEST(CommandLine, AcceptedValues) {
    // Both spellings, "--name=value" and "--name value", are mixed here. The numbers are the
    // largest that fit: 2^32-1 for the rate, 2^16-1 for the dimensions and 2^64-1 for the segment
    // size. An empty --default-db is accepted, unlike an empty --data-dir.
    auto r = parse({"--bind=[::1]:7000",
                    "--rate-limit-rps",
                    "4294967295",
                    "--vector-dims",
                    "65535",
                    "--wal-segment-bytes",
                    "18446744073709551615",
                    "--default-db",
                    "",
                    "--data-dir",
                    "/tmp/d",
                    "--audit",
                    "--metrics-bind",
                    "127.0.0.1:9100",
                    "--follower-reads",
                    "--require-auth",
                    "--policy=p.toml",
                    "--auth-token-store",
                    "t.toml",
                    "--rate-limit-burst=7"});
    // The streamed message is evaluated only when the assertion fails; on success
    // std::get<ParseExit> would throw.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseExit>(r).err;
    const Args& a = std::get<Args>(r);
    EXPECT_EQ(a.bind.to_string(), "[::1]:7000");
    EXPECT_EQ(a.rate_limit_rps, 4294967295u);
    EXPECT_EQ(a.vector_dims, 65535);
    EXPECT_EQ(a.wal_segment_bytes, UINT64_MAX);
    EXPECT_EQ(a.default_db, "");
    EXPECT_EQ(a.data_dir, "/tmp/d");
    EXPECT_TRUE(a.audit && a.follower_reads && a.require_auth);
    EXPECT_EQ(a.metrics_bind->to_string(), "127.0.0.1:9100");
    EXPECT_EQ(a.policy, "p.toml");
    EXPECT_EQ(a.auth_token_store, "t.toml");
    EXPECT_EQ(a.rate_limit_burst, 7u);
    EXPECT_EQ(std::get<Args>(parse({"--vector-dims", "0"})).vector_dims, 0);
}

TEST(CommandLine, RefusedWithStatusTwo) {
    // A bind address needs a numeric host and a port up to 65535, and IPv6 needs brackets:
    // "::1:80" is refused where "[::1]:7000" passes. Numbers take no sign, not even "+". Flags
    // take no value, and repeating an option is an error rather than the last one winning.
    const std::vector<std::vector<std::string>> bad = {
        {"--bind", "localhost:50051"},
        {"--bind", "1.2.3.4"},
        {"--bind", "1.2.3.4:65536"},
        {"--bind", "::1:80"},
        {"--rate-limit-rps", "4294967296"},
        {"--rate-limit-rps", "-1"},
        {"--rate-limit-burst", "+3"},
        {"--vector-dims", "65536"},
        {"--wal-segment-bytes", "18446744073709551616"},
        {"--data-dir", ""},
        {"--data-dir"},
        {"--audit", "--audit"},
        {"--audit=yes"},
        {"--unknown"},
        {"positional"},
        {"-x"},
        {"--bind", "1.2.3.4:1", "--bind", "1.2.3.4:2"},
    };
    // Each row needs at least one argument, because a failure prints argv[0].
    for (const auto& argv : bad) {
        auto r = parse(argv);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << argv[0];
        const auto& e = std::get<ParseExit>(r);
        EXPECT_EQ(e.status, 2) << argv[0];
        EXPECT_TRUE(e.out.empty());
        EXPECT_NE(e.err.find("--help"), std::string::npos) << e.err;
    }
    // The message must name both the option and the rejected value, so the user can tell which
    // argument to correct.
    auto e = std::get<ParseExit>(parse({"--vector-dims", "65536"}));
    EXPECT_NE(e.err.find("--vector-dims"), std::string::npos);
    EXPECT_NE(e.err.find("65536"), std::string::npos);
}

TEST(CommandLine, HelpAndVersion) {
    for (const char* v : {"-V", "--version"}) {
        auto e = std::get<ParseExit>(parse({v}));
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "orvanel-server 0.1.0\n");
    }
    for (const char* h : {"-h", "--help"}) {
        // Help is honoured after other valid options too, and still ends with status 0 instead of
        // returning Args.
        auto e = std::get<ParseExit>(parse({"--bind", "1.2.3.4:5", h}));
        EXPECT_EQ(e.status, 0);
        EXPECT_NE(e.out.find("Usage: orvanel-server [OPTIONS]"), std::string::npos);
        EXPECT_NE(e.out.find("--rate-limit-burst <RATE_LIMIT_BURST>"), std::string::npos);
        EXPECT_NE(e.out.find("[default: 0.0.0.0:50051]"), std::string::npos);
        EXPECT_NE(e.out.find("Bind address"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvanel::server

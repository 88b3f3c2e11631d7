/*
 * Composes the start-up summary from the parsed Args and writes it to standard error, which leaves
 * standard output to the JSON log lines. print_banner takes its text from banner_text, which adds
 * the settings as aligned lines through row. install_log_output works apart from both: it chooses
 * a filter and gives it to the logger with a sink on stdout.
 */
#include "server/banner.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/utf8.h"

namespace orvanel::server {

namespace {

const char* const kTitle[] = {
    R"(     ___   ____  __     __  _     _   _  _____  _     )",
    R"(    / _ \ |  _ \ \ \   / / / \   | \ | || ____|| |    )",
    R"(   | | | || |_) | \ \ / / / _ \  |  \| ||  _|  | |    )",
    R"(   | |_| ||  _ <   \ V / / ___ \ | |\  || |___ | |___ )",
    R"(    \___/ |_| \_\   \_/ /_/   \_\|_| \_||_____||_____|)",
};

// The value starts at column 21: four spaces, then the label padded to 17. resize also cuts, so a
// label of 17 characters or more would touch its value. "follower reads" has 14 and gets three
// spaces.
void row(std::string& out, const std::string& label, const std::string& value) {
    std::string line = "    " + label;
    line.resize(4 + 17, ' ');
    out += line + value + "\n";
}

}  // namespace

std::string banner_text(const Args& a) {
    std::string out = "\n";
    for (const char* line : kTitle) out += std::string(line) + "\n";
    out += "\n    A bi-temporal, episodic, structural knowledge-graph database\n\n";
    row(out, "version", std::string(kServerVersion) + " (unknown)");
    row(out, "listen", a.bind.to_string());
    row(out, "engine", a.data_dir ? "real (LSM + WAL + HNSW)" : "mock (in-memory)");
    if (a.data_dir) row(out, "data dir", *a.data_dir);
    row(out, "auth", a.require_auth ? "required" : "anonymous-allowed");
    row(out, "rate limit",
        a.rate_limit_rps > 0
            ? std::to_string(a.rate_limit_rps) + " rps (burst " + std::to_string(a.rate_limit_burst) + ")"
            : "disabled (set --rate-limit-rps to enable)");
    row(out, "audit log", a.audit ? "on" : "off");
    row(out, "metrics", a.metrics_bind ? "on at " + a.metrics_bind->to_string() : "off");
    row(out, "follower reads", a.follower_reads ? "yes" : "no");
    if (a.vector_dims) row(out, "vector dims", std::to_string(*a.vector_dims));
    out +=
        "\n    Logs follow on stdout (JSON). Set " + std::string(kLogFilterVariable) + "=debug for verbose output.\n\n";
    return out;
}

void print_banner(const Args& args) {
    // getenv gives null for an unset variable, so the pointer is tested before a string is built
    // from it.
    const char* flag = std::getenv("TAVIX_NO_BANNER");
    if (flag && std::string(flag) == "1") return;
    std::string text = banner_text(args);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void install_log_output(const std::optional<std::string>& filter_value) {
    auto filter = log::Filter::at(log::Level::Info);
    // Info stays in force for an absent, empty, non-UTF-8 or rejected value, so a bad directive
    // does not stop start-up.
    if (filter_value && !filter_value->empty() && is_valid_utf8(*filter_value)) {
        if (auto parsed = log::Filter::parse(*filter_value)) filter = *parsed;
    }
    log::install(std::make_shared<log::JsonLineSink>(stdout), filter);
}

}  // namespace orvanel::server

/*
 * Builds start-up errors for options the server does not support, as text shaped like a debug
 * form. The options are checked in a fixed order and the first one set is the one reported.
 */
#include "server/startup_error.h"

namespace orvanel::server {

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters, line breaks
// included, pass unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

StartupError StartupError::unsupported(std::string_view option, std::string_view reason) {
    return StartupError{"Unsupported { option: " + quoted(option) + ", reason: " + quoted(reason) + " }"};
}

std::optional<StartupError> refuse_unbuilt_options(const Args& a) {
    // Tested before require_auth: with both set, the error names --auth-token-store.
    if (a.auth_token_store)
        return StartupError::unsupported("--auth-token-store", "the bearer-token store is not built into this server yet");
    if (a.require_auth)
        return StartupError::unsupported("--require-auth", "bearer-token authentication is not built into this server yet");
    if (a.policy) return StartupError::unsupported("--policy", "the RBAC policy is not built into this server yet");
    if (a.rate_limit_rps > 0)
        return StartupError::unsupported("--rate-limit-rps", "the rate limiter is not built into this server yet");
    if (a.audit) return StartupError::unsupported("--audit", "the audit log is not built into this server yet");
    return std::nullopt;
}

}  // namespace orvanel::server

/*
 * Decides whether a call may go on: an empty result admits it, a status refuses it at once. The
 * authorization value is taken from the call's metadata as a view and cut down to the token, which
 * keys the rate limit and is then looked up to give the principal left in the call. The audit
 * event comes last, so a call refused here leaves none.
 */
#include "layers/interceptor.h"

#include <algorithm>

#include "core/log.h"

namespace orvanel::layers {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr size_t kRateKeyBytes = 12;

// Present, and every byte a visible ASCII character or a tab; anything else counts as absent.
std::optional<std::string_view> authorization_text(const transport::Metadata& metadata) {
    // The first entry of that name decides: if its bytes fail the test, later ones are not tried.
    // The view returned points into the metadata, which must outlive it.
    for (const auto& [name, value] : metadata) {
        if (name != "authorization") continue;
        bool text = std::all_of(value.begin(), value.end(), [](char c) {
            auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 0x20 && b <= 0x7E);
        });
        if (!text) return std::nullopt;
        return std::string_view(value);
    }
    return std::nullopt;
}

// The token of a bearer value: exactly "Bearer " then anything, possibly nothing.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization || !authorization->starts_with(kBearer)) return std::nullopt;
    // "Bearer " alone gives an empty token, which still counts as present and is looked up, not
    // taken as anonymous.
    return authorization->substr(kBearer.size());
}

}  // namespace

std::string redact_authorization(std::string_view value) {
    if (value.starts_with("Bearer ") || value.starts_with("bearer ")) return "Bearer <redacted>";
    // "Basic abc" has its blank at 5 and gives "Basic <redacted>"; "abc" has none and " abc" has
    // it at 0, so neither shows its text.
    size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos || blank == 0) return "<redacted>";
    return std::string(value.substr(0, blank)) + " <redacted>";
}

std::optional<transport::RpcStatus> auth_interceptor(const InterceptorSettings& settings,
                                                     transport::CallContext& call) {
    std::optional<std::string_view> authorization = authorization_text(call.metadata);
    if (authorization && log::enabled(log::Level::Debug, kInterceptorTarget))
        log::debug(kInterceptorTarget, "grpc interceptor: incoming request",
                   {{"authorization", redact_authorization(*authorization)}});

    std::optional<std::string_view> token = bearer_token(authorization);
    if (settings.rate_limiter) {
        // Tokens that agree in their first 12 bytes share a key. This runs before the look-up, so
        // calls with unknown tokens are limited too.
        RateKey key{token ? std::optional(token->substr(0, std::min(token->size(), kRateKeyBytes))) : std::nullopt};
        if (auto refused = rate_limit_request(*settings.rate_limiter, key)) return refused;
    }

    const Authenticator& auth = *settings.authenticator;
    if (token) {
        std::optional<Principal> found = auth.token_store->lookup(*token);
        if (!found) return transport::RpcStatus::make(transport::Code::Unauthenticated, "invalid bearer token");
        call.principal = std::move(*found);
    } else if (auth.require_auth) {
        return transport::RpcStatus::make(transport::Code::Unauthenticated, "missing bearer token");
    } else {
        call.principal = Principal{"anonymous", {}};
    }

    if (settings.audit_log) {
        AuditEvent event;
        event.principal = call.principal->name;
        settings.audit_log->record(std::move(event));
    }
    return std::nullopt;
}

rpc::Interceptor make_interceptor(InterceptorSettings settings) {
    return [settings = std::move(settings)](transport::CallContext& call) { return auth_interceptor(settings, call); };
}

}  // namespace orvanel::layers

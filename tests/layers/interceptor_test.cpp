// The interceptor on call contexts: what each authorization value makes of a call under both
// require-auth settings, the order of rate limit and authentication, and what it logs and audits.
#include "layers/interceptor.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace orvanel::layers {
namespace {

// One of the two fields is filled and the other stays empty, so comparing whole values also
// catches a call that was admitted under the wrong name or refused for the wrong reason.
struct Outcome {
    std::optional<std::string> principal;  // admitted as
    std::string refusal;                   // else refused with this message
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.principal ? "admitted as " + *o.principal : "refused: " + o.refusal);
}
const Outcome kAnonymous{"anonymous", ""};
const Outcome kAlice{"alice", ""};
const Outcome kInvalid{std::nullopt, "invalid bearer token"};
const Outcome kMissing{std::nullopt, "missing bearer token"};

std::shared_ptr<const TokenStore> store_with(std::initializer_list<std::pair<std::string, Principal>> tokens) {
    TokenMap map;
    for (const auto& [token, principal] : tokens) {
        // The map is keyed by the digest's raw bytes, not by the token. The size is passed along
        // because a digest may contain a zero byte, which would end a C string early.
        TokenDigest d = token_digest(token);
        map.emplace(std::string(d.data(), d.size()), principal);
    }
    return std::make_shared<FileTokenStore>(std::move(map));
}

class Interceptor : public ::testing::Test {
protected:
    // Settings are built anew for each call from the fixture's current members, so a test can set
    // the limiter or swap the store between runs. A limiter or audit log left null is passed on as
    // null.
    InterceptorSettings settings(bool require_auth) {
        InterceptorSettings s;
        s.authenticator = std::make_shared<Authenticator>(Authenticator{store, require_auth});
        s.rate_limiter = limiter;
        s.audit_log = audit;
        return s;
    }
    transport::CallContext call_with(std::optional<std::string> authorization) {
        transport::CallContext call;
        call.metadata.emplace_back("user-agent", "test");
        // No authorization means no entry at all, which is a different input from an entry with an
        // empty value.
        if (authorization) call.metadata.emplace_back("authorization", *authorization);
        return call;
    }
    Outcome run(bool require_auth, std::optional<std::string> authorization) {
        transport::CallContext call = call_with(std::move(authorization));
        // The call arrives with a principal already set. An admitted call must come out with the
        // one the interceptor chose, so a leftover "forged" would fail the comparison.
        call.principal = Principal{"forged", {"admin"}};
        auto refused = auth_interceptor(settings(require_auth), call);
        if (refused) {
            bool rate_limited = refused->code == transport::Code::ResourceExhausted;
            // Whatever is not a rate-limit refusal has to carry Unauthenticated; any other code
            // fails here.
            EXPECT_EQ(refused->code,
                      rate_limited ? transport::Code::ResourceExhausted : transport::Code::Unauthenticated);
            return Outcome{std::nullopt, refused->message};
        }
        return Outcome{call.principal->name, ""};
    }

    std::shared_ptr<const TokenStore> store = store_with({{"good-token", Principal{"alice", {"reader"}}}});
    std::shared_ptr<RateLimiter> limiter;
    std::shared_ptr<AuditLog> audit;
};

// A value that starts with exactly "Bearer " is a credential, and a wrong one is refused even
// where authentication is optional. The other values count as no credential: anonymous in the open
// setting, missing in the required one.
TEST_F(Interceptor, AuthorizationValuesUnderBothSettings) {
    struct Case {
        std::optional<std::string> authorization;
        Outcome open, required;
    };
    const Case cases[] = {
        {std::nullopt, kAnonymous, kMissing},
        {"Bearer good-token", kAlice, kAlice},
        {"Bearer unknown", kInvalid, kInvalid},
        {"Bearer  good-token", kInvalid, kInvalid},  // the second blank is part of the token
        {"Bearer ", kInvalid, kInvalid},             // the empty token is looked up
        {"bearer good-token", kAnonymous, kMissing},
        {"BEARER good-token", kAnonymous, kMissing},
        {"Bearer", kAnonymous, kMissing},
        {"Basic dXNlcjpwYXNz", kAnonymous, kMissing},
        {"", kAnonymous, kMissing},
        {"Bearer good-token\x80", kAnonymous, kMissing},  // not a text value: absent
        {"Bearer good\x01token", kAnonymous, kMissing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(false, c.authorization), c.open) << c.authorization.value_or("(none)");
        EXPECT_EQ(run(true, c.authorization), c.required) << c.authorization.value_or("(none)");
    }
    transport::CallContext call = call_with("Bearer good-token");
    ASSERT_FALSE(auth_interceptor(settings(false), call));
    EXPECT_EQ(call.principal, (Principal{"alice", {"reader"}})) << "the stored principal with its roles";

    // With the empty token in the store the same value is admitted, so the refusal in the table
    // came from the lookup and not from a rule against empty tokens.
    store = store_with({{"", Principal{"empty", {}}}});
    EXPECT_EQ(run(true, "Bearer "), (Outcome{"empty", ""}));
}

TEST_F(Interceptor, RedactedAuthorization) {
    // A scheme is shown when a blank or a tab follows it. A lone word could itself be the secret,
    // so nothing of it is shown. "bearer" is written as "Bearer", while "BEARER" stays as it came.
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer abc", "Bearer <redacted>"},
        {"bearer abc", "Bearer <redacted>"},
        {"Bearer ", "Bearer <redacted>"},
        {"Basic dXNlcjpwYXNz", "Basic <redacted>"},
        {"Digest\tuser=x", "Digest <redacted>"},
        {"BEARER abc", "BEARER <redacted>"},
        {"Bearer", "<redacted>"},
        {"sometoken", "<redacted>"},
        {" leading", "<redacted>"},
        {"", "<redacted>"},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(redact_authorization(value), shown) << value;
}

// The debug event shows only the redacted value, and only for a text value.
TEST_F(Interceptor, DebugEventNeverShowsTheCredential) {
    log::ScopedCapture capture;
    for (std::optional<std::string> value :
         {std::optional<std::string>("Bearer good-token"), std::optional<std::string>("Basic secret"),
          std::optional<std::string>("Bearer bad\x80"), std::optional<std::string>()})
        (void)run(false, value);
    auto events = capture.find("grpc interceptor: incoming request");
    // Four calls leave two events: the value with the byte 0x80 and the missing one log none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, kInterceptorTarget);
    EXPECT_EQ(events[0].field("authorization"), "Bearer <redacted>");
    EXPECT_EQ(events[1].field("authorization"), "Basic <redacted>");
}

// The limit comes first: an unknown token spends from its bucket, and once the bucket is
// empty the caller meets the limit, not the token check. Only admitted calls are audited.
TEST_F(Interceptor, RateLimitBeforeAuthenticationAndAuditOfAdmittedCalls) {
    // One call per second with a burst of two, on a clock that stands still, so nothing is
    // refilled during the test. The third call on a key is refused, with a full second to wait.
    limiter = std::make_shared<RateLimiter>(1, 2, [] { return MonoClock::time_point{}; });
    audit = std::make_shared<AuditLog>(16, std::make_shared<SystemWallClock>(), std::nullopt);
    auto audited = audit->subscribe();

    EXPECT_EQ(run(false, "Bearer unknown"), kInvalid);
    EXPECT_EQ(run(false, "Bearer unknown"), kInvalid);
    transport::CallContext call = call_with("Bearer unknown");
    auto refused = auth_interceptor(settings(false), call);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, transport::Code::ResourceExhausted);
    EXPECT_EQ(refused->message, "rate limit exceeded; retry after 1000ms");

    EXPECT_EQ(run(false, "Bearer good-token"), kAlice);  // a key of its own
    // This call and the next use up the two calls of the shared "anon" bucket, so the two after
    // them are refused.
    EXPECT_EQ(run(false, std::nullopt), kAnonymous);
    EXPECT_EQ(run(false, "Basic x"), kAnonymous);
    EXPECT_EQ(run(false, "bearer good-token").refusal, refused->message) << "every non-bearer value is \"anon\"";
    EXPECT_EQ(run(true, std::nullopt).refusal, refused->message) << "the limit comes before require-auth too";

    std::vector<std::string> principals;
    for (auto r = audited.try_recv(); r.item; r = audited.try_recv()) {
        EXPECT_GT(r.item->ts_micros, 0);
        EXPECT_EQ(r.item->db, "");
        EXPECT_EQ(r.item->rpc, "");
        principals.push_back(r.item->principal);
    }
    // Eight calls were made and three admitted. The two invalid tokens and the three rate-limited
    // calls leave no audit event.
    EXPECT_EQ(principals, (std::vector<std::string>{"alice", "anonymous", "anonymous"}));
}

// The key is the first 12 bytes of the token: tokens that agree in them share a bucket.
TEST_F(Interceptor, RateKeyIsTheTokensFirstTwelveBytes) {
    // A burst of one makes a shared bucket visible on the second call.
    limiter = std::make_shared<RateLimiter>(1, 1, [] { return MonoClock::time_point{}; });
    EXPECT_EQ(run(false, "Bearer 0123456789ab-first"), kInvalid);
    EXPECT_EQ(run(false, "Bearer 0123456789ab-second").refusal, "rate limit exceeded; retry after 1000ms")
        << "same first 12 bytes, same bucket";
    EXPECT_EQ(run(false, "Bearer short"), kInvalid);
    EXPECT_EQ(run(false, "Bearer 0123456789a"), kInvalid) << "11 bytes: a key of its own";
    // Four calls make three buckets, "0123456789ab", "short" and "0123456789a", since the second
    // call fell into the first one's.
    EXPECT_EQ(limiter->bucket_count(), 3u);
}

}  // namespace
}  // namespace orvanel::layers

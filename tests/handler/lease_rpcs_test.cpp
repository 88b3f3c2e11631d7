// The lease calls over a real lease manager and session registry: each refusal in its place in
// the order of checks, with what it counts; and one lease's life from grant to release.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "support/handler_outcome.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using api::LeaseGranted;
using api::LeaseRejected;
using api::LeaseResponse;
using testing::Refusal;
using testing::settle;
using testing::Settled;

// Lease calls run through handlers that share one lease manager and one session registry, so a
// session opened through `full` is known to the others that have the registry. Refusals take two
// forms: a transport error, or a normal reply that says the lease was rejected. The tests tell
// these apart and check which counters each one moves. The counters are process-wide and keep
// growing, so a test reads them before a call and compares the difference.
uint64_t requests(std::string_view rpc) {
    return layers::vestrion_grpc_requests_total().with_labels({rpc}).value();
}
uint64_t rejections(std::string_view reason) {
    return layers::orvanel_lease_rejected_total().with_labels({reason}).value();
}
// Renewals refused for a wrong token or session have a series of their own, apart from the
// rejection reasons above.
uint64_t renew_fencing_rejections() {
    return layers::orvanel_lease_fencing_rejected_total().with_labels({"renew_lease"}).value();
}

Refusal invalid(std::string text) {
    return {transport::Code::InvalidArgument, std::move(text)};
}
// A rejection is a successful reply whose outcome says no, so it compares equal to a
// `LeaseResponse` and never to a `Refusal`.
LeaseResponse rejected(api::LeaseRejectReason reason) {
    return api::lease_rejected_reply(reason);
}

class LeaseRpcs : public ::testing::Test {
protected:
    // A handler with the given components and a registered session `known`.
    std::unique_ptr<Handler> handler_with(bool leases, bool sessions) {
        // A component left out is passed as null, which the handler reports as not configured. The
        // others are shared, not copied, so leases and tokens outlive any single handler.
        return std::make_unique<Handler>(Dependencies{.engine = std::make_shared<testing::RecordingEngine>(),
                                                      .lease_manager = leases ? lease_manager : nullptr,
                                                      .session_registry = sessions ? registry : nullptr});
    }
    // Goes through the real handshake, since only the registry can issue an id that later calls
    // accept. If the handshake is refused, `std::get` throws and the test fails there.
    api::Bytes open_session() {
        transport::CallContext call;
        wire::SessionCaps none;
        auto reply = std::get<rpc::Replied<api::SessionHandshakeResponse>>(
            full->session_handshake(call, {"agent", "", none, 2, 0}));
        return reply.message.session_id;
    }

    std::shared_ptr<coord::LeaseManager> lease_manager = std::make_shared<coord::LeaseManager>();
    std::shared_ptr<coord::SessionRegistry> registry = std::make_shared<coord::SessionRegistry>();
    // Must stay below the two components: members are initialized in declaration order, and
    // `handler_with` reads both pointers. Declared earlier, it would use them before they are
    // constructed.
    std::unique_ptr<Handler> full = handler_with(true, true);
    transport::CallContext call;
};

TEST_F(LeaseRpcs, AcquireChecksInOrderAndCountsEveryCall) {
    const api::Bytes known = open_session();
    // It has the required 16 bytes, so it passes the length check and fails only at the lookup.
    const api::Bytes unknown(16, 0xEE);
    // The defaults make a valid request with a lease of five seconds, so a row states only what is
    // wrong with it. An absent intent leaves the field unset, which differs from intent number 0.
    auto acquire = [](api::Bytes session, std::optional<uint32_t> intent, uint64_t ttl = 5'000'000) {
        api::AcquireLeaseRequest r;
        r.subject_rid = 7;
        r.session_id = std::move(session);
        if (intent) r.intent_kind = wire::Intent{"", *intent, {}, {}};
        r.ttl_micros = ttl;
        return r;
    };
    // Edits a copy and returns it, so a row can change one more field inside the initializer.
    auto with = [](api::AcquireLeaseRequest r, auto edit) {
        edit(r);
        return r;
    };
    struct Case {
        const char* name;
        bool leases, sessions;
        api::AcquireLeaseRequest request;
        Settled<LeaseResponse> expected;
        // Stays null for transport errors, which have no rejection reason to count.
        const char* rejection_counted = nullptr;
    };
    // Several rows carry a second fault to pin the order of checks. The first has a one-byte
    // session and no intent, yet reports the missing manager; an unknown session wins over a
    // missing intent. The time limit is tested with intents 1 and 9, so it holds for exclusive and
    // shared leases alike.
    const std::vector<Case> cases = {
        {"no lease manager, even with a malformed session", false, true, acquire({1}, std::nullopt),
         Refusal{transport::Code::Unimplemented, "acquire_lease: lease_manager not configured"}},
        {"no session registry", true, false, acquire({1}, 1),
         Refusal{transport::Code::Unimplemented, "acquire_lease: session_registry not configured"}},
        {"short session id", true, true, acquire(api::Bytes(15, 1), 1), invalid("session_id must be 16 bytes")},
        {"unknown session before the missing intent", true, true, acquire(unknown, std::nullopt),
         rejected(api::LeaseRejectReason::SessionUnknown), "session_unknown"},
        {"no intent", true, true, acquire(known, std::nullopt), invalid("intent_kind required")},
        {"intent number absent", true, true, acquire(known, 0), invalid("unknown intent discriminant 0")},
        {"intent 10", true, true, acquire(known, 10), invalid("unknown intent discriminant 10")},
        {"intent read unsigned", true, true, acquire(known, 0xFFFFFFFF),
         invalid("unknown intent discriminant 4294967295")},
        {"15-byte parent", true, true,
         with(acquire(known, 1), [](auto& r) { r.parent_intent_ulid = api::Bytes(15, 0); }),
         invalid("parent_intent_ulid must be 16 bytes")},
        {"ttl 0", true, true, acquire(known, 1, 0), rejected(api::LeaseRejectReason::TtlOutOfRange),
         "ttl_out_of_range"},
        {"ttl above a minute", true, true, acquire(known, 9, 60'000'001),
         rejected(api::LeaseRejectReason::TtlOutOfRange), "ttl_out_of_range"},
        {"a generation is never current", true, true,
         with(acquire(known, 1), [](auto& r) { r.expected_node_state_generation = 5; }),
         rejected(api::LeaseRejectReason::StateStale), "state_stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler per row is cheap and leaves the session `known` valid, because the
        // registry belongs to the fixture.
        auto handler = handler_with(c.leases, c.sessions);
        const uint64_t counted = requests("AcquireLease");
        const uint64_t rejected_before = c.rejection_counted ? rejections(c.rejection_counted) : 0;
        EXPECT_EQ(settle(handler->acquire_lease(call, c.request)), c.expected);
        // The request is counted whatever the outcome, even when a component is missing, so the
        // counter comes before the first check.
        EXPECT_EQ(requests("AcquireLease"), counted + 1);
        if (c.rejection_counted) {
            EXPECT_EQ(rejections(c.rejection_counted), rejected_before + 1);
        }
    }
    // No refusal issued a token or stored a lease.
    EXPECT_EQ(lease_manager->current_token(7), 0u);

    // A shared lease ignores the generation and counts as "append".
    const uint64_t appended = layers::orvanel_lease_acquired_total().with_labels({"append"}).value();
    // Exactly 60'000'000 microseconds is accepted, while one more was refused above. Generation 5,
    // stale for intent 1, makes no difference to intent 9.
    auto shared = settle(full->acquire_lease(
        call, with(acquire(known, 9, 60'000'000), [](auto& r) { r.expected_node_state_generation = 5; })));
    ASSERT_TRUE(std::holds_alternative<LeaseResponse>(shared));
    // The first token is 1, which also shows that the refused calls used none up.
    EXPECT_EQ(std::get<LeaseGranted>(std::get<LeaseResponse>(shared).outcome).fencing_token, 1u);
    EXPECT_EQ(layers::orvanel_lease_acquired_total().with_labels({"append"}).value(), appended + 1);
}

TEST_F(LeaseRpcs, RenewAndReleaseRefuseLikeTheirRules) {
    auto none = handler_with(false, false);
    auto leases_only = handler_with(true, false);
    // Well-formed but never registered; the missing components are reported before anyone looks it
    // up.
    const api::Bytes any(16, 1);
    EXPECT_EQ(
        settle(none->renew_lease(call, {1, wire::Intent{}, 1, 5'000'000, any})),
        Settled<LeaseResponse>(Refusal{transport::Code::Unimplemented, "renew_lease: lease_manager not configured"}));
    EXPECT_EQ(settle(leases_only->renew_lease(call, {1, wire::Intent{}, 1, 5'000'000, any})),
              Settled<LeaseResponse>(
                  Refusal{transport::Code::Unimplemented, "renew_lease: session_registry not configured"}));
    // The intent is missing too, but the absent manager is reported first.
    EXPECT_EQ(
        settle(none->release_lease(call, {1, std::nullopt, 0, {}})),
        Settled<api::WriteAck>(Refusal{transport::Code::Unimplemented, "release_lease: lease_manager not configured"}));
    // A release needs no registry, and its session is never read.
    EXPECT_EQ(settle(leases_only->release_lease(call, {1, std::nullopt, 0, {}})),
              Settled<api::WriteAck>(invalid("intent_kind required")));
    // Record 1 has no lease and the session is a single byte, yet the release is acknowledged.
    EXPECT_EQ(settle(leases_only->release_lease(call, {1, wire::Intent{"", 1, {}, {}}, 0, {9}})),
              Settled<api::WriteAck>(api::WriteAck{true, ""}));
}

TEST_F(LeaseRpcs, OneLeaseFromGrantToRelease) {
    const api::Bytes a = open_session();
    const api::Bytes b = open_session();
    const wire::Intent edit{"", 3, {}, {}};
    api::AcquireLeaseRequest take{42, edit, 10'000'000, true, a, {}, 0};
    // Sixteen different bytes, 0 to 15, so an id echoed in another byte order would not compare
    // equal.
    for (uint8_t i = 0; i < 16; ++i) take.parent_intent_ulid.push_back(i);

    auto first = settle(full->acquire_lease(call, take));
    ASSERT_TRUE(std::holds_alternative<LeaseResponse>(first));
    const auto granted = std::get<LeaseGranted>(std::get<LeaseResponse>(first).outcome);
    EXPECT_EQ(granted.fencing_token, 1u);

    // The second session meets the holder, its parent id echoed in the request's byte order.
    take.session_id = b;
    // The conflict arrives as a reply, not as a transport error, and describes the current holder.
    auto conflict = std::get<LeaseRejected>(std::get<LeaseResponse>(settle(full->acquire_lease(call, take))).outcome);
    ASSERT_TRUE(conflict.holder);
    EXPECT_EQ(conflict.reason, 0);
    EXPECT_EQ(conflict.detail_code, 2);
    EXPECT_EQ(conflict.holder->session_id, a);
    EXPECT_EQ(conflict.holder->parent_intent_ulid, take.parent_intent_ulid);
    // The failed attempt leaves the holder's expiry as it was granted.
    EXPECT_EQ(conflict.holder->expires_at_micros, granted.expires_at_micros);
    EXPECT_EQ(conflict.holder->fencing_token, 1u);
    EXPECT_TRUE(conflict.holder->renewable);

    // Read after the conflict, so only the renewals below can account for a difference.
    const uint64_t ttl_rejections = rejections("ttl_out_of_range");
    const uint64_t fencing = renew_fencing_rejections();
    const Refusal stale{transport::Code::FailedPrecondition, "stale fencing token or session mismatch on renew"};
    struct Renewal {
        const char* name;
        api::RenewLeaseRequest request;
        Settled<LeaseResponse> expected;
    };
    // The two extensions lie one microsecond below a second and one above a minute. A wrong token
    // and a wrong session get the same answer. Intent 9 is looked up among the shared leases,
    // where record 42 has none, although its exclusive lease is still live.
    const std::vector<Renewal> refused = {
        {"short extension", {42, edit, 1, 999'999, a}, rejected(api::LeaseRejectReason::TtlOutOfRange)},
        {"long extension", {42, edit, 1, 60'000'001, a}, rejected(api::LeaseRejectReason::TtlOutOfRange)},
        {"wrong token", {42, edit, 2, 5'000'000, a}, stale},
        {"other session", {42, edit, 1, 5'000'000, b}, stale},
        {"no lease on the record",
         {43, edit, 1, 5'000'000, a},
         Refusal{transport::Code::NotFound, "no active lease to renew"}},
        {"shared table",
         {42, wire::Intent{"", 9, {}, {}}, 1, 5'000'000, a},
         Refusal{transport::Code::NotFound, "no active lease to renew"}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(settle(full->renew_lease(call, r.request)), r.expected);
    }
    EXPECT_EQ(rejections("ttl_out_of_range"), ttl_rejections);  // refused extensions are not counted
    // Two of the six count here, the wrong token and the other session; a lease that is not found
    // does not.
    EXPECT_EQ(renew_fencing_rejections(), fencing + 2);

    // The longest extension allowed succeeds after all those refusals, so none of them ended the
    // lease. Renewing keeps the token at 1.
    auto renewed = std::get<LeaseGranted>(
        std::get<LeaseResponse>(settle(full->renew_lease(call, {42, edit, 1, 60'000'000, a}))).outcome);
    EXPECT_EQ(renewed.fencing_token, 1u);
    // The reply holds the time unsigned and the manager signed, hence the cast.
    EXPECT_EQ(static_cast<int64_t>(renewed.expires_at_micros), lease_manager->exclusive_lease(42)->expires_at);

    // Releases answer ok whether or not anything matched, and each counts.
    const uint64_t released = layers::orvanel_lease_released_total().with_labels({"explicit"}).value();
    // By the last round nothing is left to release, and that call is acknowledged and counted like
    // the others.
    for (uint64_t token : {7u, 0u, 0u})
        EXPECT_EQ(settle(full->release_lease(call, {42, edit, token, b})),
                  Settled<api::WriteAck>(api::WriteAck{true, ""}));
    EXPECT_EQ(layers::orvanel_lease_released_total().with_labels({"explicit"}).value(), released + 3);
    EXPECT_FALSE(lease_manager->exclusive_lease(42));

    // `take` still names the second session, which now gets the record. Its token is 2: numbering
    // goes on after a release, and the earlier conflict used no number.
    auto second = std::get<LeaseGranted>(std::get<LeaseResponse>(settle(full->acquire_lease(call, take))).outcome);
    EXPECT_EQ(second.fencing_token, 2u);
}

}  // namespace
}  // namespace orvanel::handler

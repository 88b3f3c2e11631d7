// SessionHandshake, Heartbeat and FleetStatus over a real session registry and lease manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "core/bytes.h"
#include "handler/handler.h"
#include "support/handler_outcome.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using testing::Refusal;
using testing::settle;

// Runs the session calls of a real handler against the same registry and lease manager that the
// test holds, so each reply can be compared with what was stored. GoogleTest builds a new fixture
// for each test, so sessions and leases start empty every time. Tests that need a missing
// component or a tight limit build a second handler through handler_with and leave the fixture's
// own registry alone.
class SessionRpcs : public ::testing::Test {
protected:
    std::unique_ptr<Handler> handler_with(std::shared_ptr<coord::LeaseManager> lease_manager,
                                          std::shared_ptr<coord::SessionRegistry> session_registry) {
        return std::make_unique<Handler>(Dependencies{.engine = std::make_shared<testing::RecordingEngine>(),
                                                      .lease_manager = std::move(lease_manager),
                                                      .session_registry = std::move(session_registry)});
    }
    // Registry and leases must stay declared above the handler: members are initialised in
    // declaration order, and the handler's initialiser copies both pointers.
    std::shared_ptr<coord::SessionRegistry> registry = std::make_shared<coord::SessionRegistry>();
    std::shared_ptr<coord::LeaseManager> leases = std::make_shared<coord::LeaseManager>();
    std::unique_ptr<Handler> handler = handler_with(leases, registry);
    transport::CallContext call;
};

TEST_F(SessionRpcs, HandshakeRegistersWhatItGrants) {
    // The request leaves its major at 0, which does not match the server's 2. The count below
    // shows that the refusal came without registering anything.
    EXPECT_EQ(settle(handler->session_handshake(call, {"a", "", std::nullopt, 0, 0})),
              (testing::Settled<api::SessionHandshakeResponse>(
                  Refusal{transport::Code::FailedPrecondition, "protocol major mismatch: client=0 server=2"})));
    EXPECT_EQ(registry->count(), 0u);

    // std::get throws if the handshake was refused, so a refusal fails the test here rather than
    // at a later comparison.
    auto first = std::get<rpc::Replied<api::SessionHandshakeResponse>>(
                     handler->session_handshake(call, {"agent", "eng", wire::SessionCaps{false, true, false}, 2, 7}))
                     .message;
    auto second = std::get<rpc::Replied<api::SessionHandshakeResponse>>(
                      handler->session_handshake(call, {"", "", std::nullopt, 2, 0}))
                      .message;
    EXPECT_EQ(first.granted_caps, (wire::SessionCaps{false, true, false}));
    // A client that sends no caps at all is granted all three, whereas explicit caps come back as
    // they were asked for.
    EXPECT_EQ(second.granted_caps, (wire::SessionCaps{true, true, true}));
    // The upper eight bytes of the id, read as little-endian, rise by one from one granted session
    // to the next.
    EXPECT_EQ(load_le<uint64_t>(second.session_id.data() + 8), load_le<uint64_t>(first.session_id.data() + 8) + 1);

    // The reply carries the id as a byte vector while the registry looks up a fixed-size id, hence
    // the copy before each find.
    coord::SessionId id;
    std::copy(first.session_id.begin(), first.session_id.end(), id.begin());
    auto stored = registry->find(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->agent_name, "agent");
    EXPECT_EQ(stored->engineer_id, "eng");
    EXPECT_EQ(stored->granted_caps, first.granted_caps);
    std::copy(second.session_id.begin(), second.session_id.end(), id.begin());
    EXPECT_FALSE(registry->find(id)->engineer_id);  // empty is absent
}

TEST_F(SessionRpcs, AFullRegistryRefusesTheHandshake) {
    auto full = handler_with(
        nullptr, std::make_shared<coord::SessionRegistry>(coord::SessionRegistryOptions{.max_sessions = 1}));
    // This handshake takes the only slot, so the identical one after it is refused for the limit
    // and not for its content.
    EXPECT_EQ(full->session_handshake(call, {"", "", std::nullopt, 2, 0}).index(), 0u);
    EXPECT_EQ(settle(full->session_handshake(call, {"", "", std::nullopt, 2, 0})),
              (testing::Settled<api::SessionHandshakeResponse>(
                  Refusal{transport::Code::ResourceExhausted, "session_handshake: session limit 1 reached"})));
}

TEST_F(SessionRpcs, NamesPastTheirByteCapRefuseTheHandshake) {
    // The cap covers the names of all sessions together: "agent" and "eng" use 5 + 3 = 8 bytes and
    // just fit. The next "agent" is only 5 bytes long, yet it is refused because the total would
    // be 13.
    auto full = handler_with(
        nullptr, std::make_shared<coord::SessionRegistry>(coord::SessionRegistryOptions{.max_name_bytes = 8}));
    EXPECT_EQ(full->session_handshake(call, {"agent", "eng", std::nullopt, 2, 0}).index(), 0u);
    EXPECT_EQ(settle(full->session_handshake(call, {"agent", "", std::nullopt, 2, 0})),
              (testing::Settled<api::SessionHandshakeResponse>(Refusal{
                  transport::Code::ResourceExhausted, "session_handshake: session names limit 8 bytes reached"})));
}

TEST_F(SessionRpcs, HeartbeatTouchesAKnownSession) {
    using Beat = testing::Settled<api::HeartbeatResponse>;
    // The id is empty here too, so the answer shows that the missing registry is reported before
    // the id's length is checked.
    EXPECT_EQ(settle(handler_with(nullptr, nullptr)->heartbeat(call, {{}})),
              Beat(Refusal{transport::Code::Unimplemented, "heartbeat: session_registry not configured"}));
    EXPECT_EQ(settle(handler->heartbeat(call, {api::Bytes(17, 0)})),
              Beat(Refusal{transport::Code::InvalidArgument, "session_id must be 16 bytes"}));
    // Well formed at 16 bytes, but no handshake has run in this test, so the lookup itself must
    // fail.
    api::Bytes never = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(settle(handler->heartbeat(call, {never})),
              Beat(Refusal{transport::Code::NotFound,
                           "heartbeat: session SessionId([1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, "
                           "0, 0, 0]) not registered (or already swept)"}));

    auto opened = std::get<rpc::Replied<api::SessionHandshakeResponse>>(
                      handler->session_handshake(call, {"", "", std::nullopt, 2, 0}))
                      .message;
    auto beat = std::get<rpc::Replied<api::HeartbeatResponse>>(handler->heartbeat(call, {opened.session_id})).message;
    // The session lifetime of 90 s is three heartbeat intervals of 30 s.
    EXPECT_EQ(beat.heartbeat_interval_micros, 30'000'000u);
    EXPECT_EQ(beat.session_ttl_micros, 90'000'000u);
    coord::SessionId id;
    std::copy(opened.session_id.begin(), opened.session_id.end(), id.begin());
    // The time in the reply is the very value stored in the session, not a second reading of the
    // clock.
    EXPECT_EQ(registry->find(id)->last_heartbeat.load(), beat.last_heartbeat_micros);
}

TEST_F(SessionRpcs, FleetStatusCountsSessionsAndExclusiveLeases) {
    // Without registry and leases the status is still answered, with default values, where
    // heartbeat refuses.
    EXPECT_EQ(settle(handler_with(nullptr, nullptr)->fleet_status(call, {})),
              testing::Settled<api::FleetStatusResponse>(api::FleetStatusResponse{}));
    for (int i = 0; i < 3; ++i) handler->session_handshake(call, {"", "", std::nullopt, 2, 0});
    const coord::SessionId holder{};
    ASSERT_TRUE(leases->acquire_exclusive(1, 10, holder, 1, coord::LeaseDuration{5, 0}, false, {}, {}));
    ASSERT_TRUE(leases->acquire_exclusive(1, 11, holder, 2, coord::LeaseDuration{5, 0}, false, {}, {}));
    // The shared lease must stay out of the count: three leases are held, but the reply expects 3
    // sessions and 2 leases.
    ASSERT_TRUE(leases->acquire_shared(1, 12, holder, 9, coord::LeaseDuration{5, 0}, false, {}));
    EXPECT_EQ(settle(handler->fleet_status(call, {})),
              testing::Settled<api::FleetStatusResponse>(api::fleet_status_reply(3, 2)));
}

}  // namespace
}  // namespace orvanel::handler

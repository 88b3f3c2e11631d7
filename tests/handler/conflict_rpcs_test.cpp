// ResolveConflict over an attached registry: the order of its refusals, each action's reply and
// registry change, and the event it publishes on success only.
#include <gtest/gtest.h>

#include "episode/conflict_registry.h"
#include "feed/change_feed.h"
#include "handler/conflict_status.h"
#include "handler/read_fixture.h"
#include "wire/codec.h"

namespace orvanel::handler {
namespace {

using episode::ConflictId;
using episode::ConflictState;
using episode::Micros;
using episode::RegistryClass;
using testing::Moved;
using testing::Refusal;
using Reply = testing::Settled<api::ResolveConflictResponse>;

// The full series name of this method's request counter. Tests compare the whole map of moved
// series with it, so an extra series that moved would fail them as well as a missing count.
const std::string kCounted = testing::requests_series("ResolveConflict");

// ReadFixture supplies the engine, call, handler and metrics; this class adds a feed and a
// registry and keeps its own pointers to both, so a test can compare a reply with what the handler
// left behind in them.
class ResolveConflict : public ::testing::Test, protected testing::ReadFixture {
protected:
    // Replaces the base fixture's handler with one that shares this fixture's feed and registry.
    // Without this the call would stop at the missing registry, as the frame test below shows.
    void SetUp() override { handler = Handler({.engine = engine, .change_feed = feed, .conflict_registry = registry}); }
    // An empty session stands for a request without one; the length check applies only to a
    // session that is present.
    Reply resolve(api::Bytes session, uint64_t subject, int32_t action) {
        return testing::settle(handler.resolve_conflict(call, {std::move(session), subject, action, {}, {}}));
    }
    // Returns a copy, so a caller can keep it across later calls. The lambda dereferences its
    // pointer unconditionally, so pass a subject and id that came from the same open() call.
    ConflictState state(uint64_t subject, ConflictId id) {
        return registry->get(subject, id, [](ConflictState* s) { return *s; });
    }
    // The next event on the feed, decoded; none when nothing was published.
    std::optional<api::SubscribeEvent> published() {
        // try_recv does not wait, so the event has to be on the feed by the time resolve()
        // returns. A successful call here also takes the event off, and the next call sees the one
        // after it.
        auto got = rx.try_recv();
        if (got.status != rt::RecvStatus::Item) return std::nullopt;
        return wire::decode<api::SubscribeEvent>((*got.item)->encoded).value();
    }
    static Refusal refusal(transport::Code code, std::string text) { return Refusal{code, std::move(text)}; }

    std::shared_ptr<feed::ChangeFeed> feed = std::make_shared<feed::ChangeFeed>();
    std::shared_ptr<episode::ConflictRegistry> registry = std::make_shared<episode::ConflictRegistry>();
    // Must stay declared after feed, because members are initialised in declaration order and this
    // one calls through that pointer. It exists before the first request, so it sees what the
    // tests publish.
    feed::FeedReceiver rx = feed->new_receiver();
};

TEST_F(ResolveConflict, RefusalsInOrderAreCountedAndPublishNothing) {
    // Subject 5 is the one subject with something to find, so the last three cases get past the
    // search. Class A is what makes action 0 fail there.
    const ConflictId open = registry->open(5, RegistryClass::A, {}, Micros{1});
    struct Case {
        api::Bytes session;
        uint64_t subject;
        int32_t action;
        Refusal expected;
    } cases[] = {
        // The session is checked before the search, the search before the action.
        {api::Bytes(8, 1), 6, 7, refusal(transport::Code::InvalidArgument, "session_id must be 16 bytes when present")},
        {{}, 6, 7, refusal(transport::Code::NotFound, "no open conflict for subject_rid 6")},
        {{},
         UINT64_MAX,
         0,
         refusal(transport::Code::NotFound, "no open conflict for subject_rid 18446744073709551615")},
        {{}, 5, 7, refusal(transport::Code::InvalidArgument, "unknown ResolutionAction discriminant 7")},
        {{}, 5, -1, refusal(transport::Code::InvalidArgument, "unknown ResolutionAction discriminant -1")},
        {{}, 5, 0, refusal(transport::Code::FailedPrecondition, "auto-merge not applicable: class is A")},
    };
    // The texts also fix how numbers are printed: the subject is unsigned, so UINT64_MAX appears
    // as 18446744073709551615, while the action is signed and appears as -1.
    for (auto& c : cases) {
        // Starts the count afresh, so each case has to show exactly one increment of its own.
        metrics.reset();
        EXPECT_EQ(resolve(c.session, c.subject, c.action), Reply{c.expected});
        EXPECT_EQ(metrics.moved(), (Moved{{kCounted, 1}})) << c.expected;
    }
    // Three of the cases found this conflict before they were refused, so this shows that a
    // refused action leaves it undecided.
    EXPECT_TRUE(state(5, open).is_open());
    EXPECT_FALSE(published());
    EXPECT_TRUE(engine->operations().empty());
}

// Each action gets its own subject, so one outcome cannot hide another. Every successful resolve
// must be followed by one event_for call, or the next check would read the earlier event.
TEST_F(ResolveConflict, EachActionRepliesChangesTheRegistryAndPublishesItsOutcome) {
    api::Bytes session(16, 0);
    // Gives bytes 1 to 16, all different, so a session that was cut short or reordered on its way
    // to the event would not compare equal.
    for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(i + 1);
    // Class B, because automatic merging is refused for class A, as the test above shows.
    const ConflictId merge = registry->open(1, RegistryClass::B, {}, Micros{1});
    const ConflictId yield = registry->open(2, RegistryClass::C, {}, Micros{1});
    const ConflictId human = registry->open(3, RegistryClass::A, {}, Micros{1});
    const ConflictId rebase_a = registry->open(4, RegistryClass::A, {}, Micros{1});
    // Same subject as the line before but a later time, 2 against 1, which makes this the conflict
    // that the first rebase must pick.
    const ConflictId rebase_b = registry->open(4, RegistryClass::A, {}, Micros{2});

    // The published event carries the request's own session bytes and action, and the outcome
    // ULID that the reply shows, as its key.
    auto event_for = [&](const api::Bytes& sent, uint64_t subject, int32_t action) -> api::Bytes {
        auto ev = published();
        EXPECT_TRUE(ev) << subject;
        // An ASSERT cannot be used in a lambda that returns a value, so a missing event returns
        // empty bytes. The caller's comparison with the reply's id then fails too, and nothing
        // dereferences an empty optional.
        if (!ev) return {};
        const auto& body = std::get<api::SubscribeEvent::kConflictResolved>(ev->event);
        EXPECT_EQ((std::tuple{body.session_id, body.subject_rid, body.action}), (std::tuple{sent, subject, action}));
        EXPECT_EQ(body.outcome_ulid.size(), 16u);
        EXPECT_EQ(ev->cursor, body.outcome_ulid);
        return body.outcome_ulid;
    };

    auto merged = resolve(session, 1, 0);
    // Stops the test on a refusal, since the std::get calls below would throw on the wrong
    // alternative.
    ASSERT_TRUE(std::holds_alternative<api::ResolveConflictResponse>(merged));
    const auto& m = std::get<api::AutoMergedOutcome>(std::get<0>(merged).outcome);
    EXPECT_TRUE(m.merged_properties.empty());
    EXPECT_EQ(m.merge_episode, event_for(session, 1, 0));
    // The time of the merge cannot be known beforehand, so it is copied from the state under test.
    // What this really compares is the kind of state and its episode id, read from the reply's
    // bytes as little-endian.
    EXPECT_EQ(
        state(1, merge),
        (ConflictState{ConflictState::AutoMerged{episode::ulid_from_le_bytes(m.merge_episode),
                                                 std::get<ConflictState::AutoMerged>(state(1, merge).value).at}}));

    auto yielded = resolve({}, 2, 2);
    ASSERT_TRUE(std::holds_alternative<api::ResolveConflictResponse>(yielded));
    EXPECT_EQ(std::get<api::YieldedOutcome>(std::get<0>(yielded).outcome).outcome_id, event_for({}, 2, 2));
    const auto rejected = std::get<ConflictState::Rejected>(state(2, yield).value);
    EXPECT_EQ(rejected.yielding_party, episode::SessionId{}) << "no session yields as sixteen zero bytes";
    EXPECT_GT(rejected.at.value, 0);

    auto escalated = resolve(session, 3, 3);
    ASSERT_TRUE(std::holds_alternative<api::ResolveConflictResponse>(escalated));
    const auto& e = std::get<api::EscalatedOutcome>(std::get<0>(escalated).outcome);
    EXPECT_EQ(e.reason, "ESCALATE_TO_HUMAN requested by caller");
    EXPECT_EQ(e.outcome_id, event_for(session, 3, 3));
    EXPECT_EQ(std::get<ConflictState::Escalated>(state(3, human).value).target, episode::EscalationTarget::Human);
    // Its only conflict decided, the subject has none open any more.
    EXPECT_EQ(resolve({}, 3, 3), Reply{refusal(transport::Code::NotFound, "no open conflict for subject_rid 3")});

    // Two conflicts of one subject: the newest first, and the subject's rebase count grows.
    EXPECT_EQ(resolve({}, 4, 1), Reply{api::rebase_reply(1)});
    // The returned id is not needed, but the call checks the event and takes it off the feed, so
    // that the last line of the test can expect an empty one.
    event_for({}, 4, 1);
    EXPECT_TRUE(state(4, rebase_a).is_open());
    EXPECT_FALSE(state(4, rebase_b).is_open());
    // The newer conflict is already decided, so this one reaches the older. The reply says 2
    // although that conflict was never rebased before: the count belongs to the subject.
    EXPECT_EQ(resolve({}, 4, 1), Reply{api::rebase_reply(2)});
    event_for({}, 4, 1);
    // All five successful calls have had their event taken, so anything left would be a second
    // event for one of them.
    EXPECT_FALSE(published());
}

TEST(ResolveConflictFrame, PermissionThenCounterThenTheRegistry) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    // The principal may only read, which is not enough to resolve a conflict.
    auto policy = std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"r", "*", {layers::Action::Read}}}));
    Handler handler({.engine = engine, .policy = policy});
    transport::CallContext call;
    call.principal = Principal{"r", {}};
    testing::MovedSeries metrics;
    EXPECT_EQ(testing::settle(handler.resolve_conflict(call, {})),
              (Reply{Refusal{transport::Code::PermissionDenied, "principal 'r' lacks permission for this operation"}}));
    EXPECT_EQ(metrics.moved(), Moved{});
    // Without a principal the same policy lets the call through, so it can reach the counter and
    // the registry check.
    call.principal.reset();
    // The 3-byte session and action 9 would both be refused by a handler with a registry. Getting
    // Unimplemented instead shows that the missing registry is noticed before the request is
    // looked at.
    EXPECT_EQ(testing::settle(handler.resolve_conflict(call, {api::Bytes(3, 0), 1, 9, {}, {}})),
              (Reply{Refusal{transport::Code::Unimplemented,
                             "resolve_conflict: ConflictRegistry not attached (call Handler::with_conflict_registry "
                             "on boot)"}}));
    EXPECT_EQ(metrics.moved(), (Moved{{kCounted, 1}}));
}

// The two texts differ on purpose in how they show the id: "conflict 7" for a missing conflict,
// "ConflictId(7)" for an escalated one. The status code differs too, NotFound against
// FailedPrecondition.
TEST(ConflictErrorToStatus, NotFoundNamesThePlainIdOthersTheirText) {
    using episode::ConflictError;
    auto s = conflict_error_to_status(ConflictError{ConflictError::NotFound{{7}}});
    EXPECT_EQ((Refusal{s.code, s.message}), (Refusal{transport::Code::NotFound, "conflict 7 not found"}));
    s = conflict_error_to_status(ConflictError{ConflictError::AlreadyEscalated{{7}}});
    EXPECT_EQ((Refusal{s.code, s.message}),
              (Refusal{transport::Code::FailedPrecondition, "conflict ConflictId(7) already escalated"}));
}

}  // namespace
}  // namespace orvanel::handler

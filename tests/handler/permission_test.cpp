// Every method's admission as its row in the method table says, driven through the dispatcher:
// the leader-term gate of a gated method first, then the permission step for the method's
// action. A refusal comes before anything else runs; an admitted call answers as it would with
// neither a fence nor a policy.
#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "handler/handler.h"
#include "layers/permission_table.h"
#include "rpc/service_dispatcher.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using layers::Action;
using rpc::Method;

// What a call answered: the status (Ok for a reply or a reply stream) and its metadata's size.
struct Answer {
    transport::Code code = transport::Code::Ok;
    std::string message;
    size_t metadata = 0;
    bool operator==(const Answer&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
        return out << static_cast<int>(a.code) << " \"" << a.message << "\" metadata " << a.metadata;
    }
};

template <typename Reply>
Answer answer_of(const std::variant<Reply, transport::RpcStatus>& outcome) {
    if (const auto* status = std::get_if<transport::RpcStatus>(&outcome))
        return {status->code, status->message, status->metadata.size()};
    return {transport::Code::Ok, "", std::get<Reply>(outcome).metadata.size()};
}

std::shared_ptr<layers::RbacPolicy> granting(const std::string& principal, std::vector<Action> actions) {
    return std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{principal, "*", std::move(actions)}}));
}

class Admission : public ::testing::Test {
protected:
    void SetUp() override { runtime = std::make_unique<rt::Runtime>(std::move(*rt::Runtime::build())); }
    void TearDown() override { runtime->shutdown(); }

    // One call through the dispatcher, as the transport makes it once the interceptor has put
    // the caller's principal in the context: the empty message, or a stream that ends at once.
    Answer call(Method method, Dependencies deps, std::optional<Principal> principal,
                std::optional<std::string> leader_term = std::nullopt) {
        deps.engine = engine;
        rpc::ServiceDispatcher dispatcher(std::make_shared<Handler>(std::move(deps)), *runtime, nullptr);
        auto context = std::make_shared<transport::CallContext>();
        context->path = std::string(rpc::method_info(method).path);
        context->principal = std::move(principal);
        if (leader_term) context->metadata.emplace_back(std::string(coord::kLeaderTermHeader), *leader_term);

        std::promise<Answer> done;
        auto unary = [&](transport::UnaryOutcome outcome) { done.set_value(answer_of(outcome)); };
        auto stream = [&](transport::StreamOutcome outcome) { done.set_value(answer_of(outcome)); };
        auto empty_message = [&] {
            return std::move(
                std::get<std::unique_ptr<transport::DecodedMessage>>(dispatcher.decode(rpc::route_of(method), {})));
        };
        auto ended_stream = [] {
            auto [tx, rx] = rt::bounded_channel<transport::RequestItem>(1);
            tx.try_send(transport::StreamEnd{});
            return transport::RequestStream(std::move(rx));
        };
        switch (rpc::method_info(method).kind) {
            case transport::CallKind::Unary:
                dispatcher.call_unary(rpc::route_of(method), context, empty_message(), unary);
                break;
            case transport::CallKind::ServerStreaming:
                dispatcher.call_server_stream(rpc::route_of(method), context, empty_message(), stream);
                break;
            case transport::CallKind::ClientStreaming:
                dispatcher.call_client_stream(rpc::route_of(method), context, ended_stream(), unary);
                break;
            case transport::CallKind::Bidirectional:
                dispatcher.call_bidi(rpc::route_of(method), context, ended_stream(), stream);
                break;
        }
        return done.get_future().get();
    }

    // A call that must be refused before anything runs: the engine sees nothing of it.
    Answer refused_call(Method method, Dependencies deps, std::optional<Principal> principal) {
        const size_t engine_calls = engine->operations().size();
        Answer answer = call(method, std::move(deps), std::move(principal));
        EXPECT_EQ(engine->operations().size(), engine_calls);
        return answer;
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
};

TEST_F(Admission, EveryMethodRunsTheGateOfItsRowThenThePermissionOfItsAction) {
    // Term 7 accepted: a caller that presents no term is refused.
    const auto not_leader = std::make_shared<coord::FenceState>(1, 7);
    const Answer fenced{transport::Code::FailedPrecondition,
                        "orvanel.fence_rejection.no_term: no caller-term observed"};
    const Answer denied{transport::Code::PermissionDenied, "principal 'p' lacks permission for this operation"};
    // Role names are matched byte for byte: neither grants anything.
    const Principal p{"p", {"reader", "Admin"}};
    const std::vector<Action> all = {Action::Read, Action::Write, Action::Admin};

    for (const rpc::MethodInfo& row : rpc::method_table()) {
        const Method method = row.method;
        SCOPED_TRACE(std::string(row.name));
        const bool gated = row.gate == rpc::Gate::Gated;
        const std::optional<Action> own = layers::permission_action(method);
        std::vector<Action> others;
        for (Action a : all)
            if (a != own) others.push_back(a);

        const Answer admitted = call(method, {}, p);
        ASSERT_NE(admitted, fenced);
        ASSERT_NE(admitted.code, transport::Code::PermissionDenied);

        EXPECT_EQ(gated ? refused_call(method, {.fence = not_leader}, p) : call(method, {.fence = not_leader}, p),
                  gated ? fenced : admitted);
        EXPECT_EQ(own ? refused_call(method, {.policy = granting("p", others)}, p)
                      : call(method, {.policy = granting("p", others)}, p),
                  own ? denied : admitted);
        // The gate decides before the permission.
        EXPECT_EQ(call(method, {.policy = granting("p", others), .fence = not_leader}, p), gated ? fenced
                                                                                           : own ? denied
                                                                                                 : admitted);

        // What lets a call through: the leader's term, the method's own action, the admin role,
        // a call without a principal.
        EXPECT_EQ(call(method, {.fence = not_leader}, p, "7"), admitted);
        if (own) {
            EXPECT_EQ(call(method, {.policy = granting("p", {*own})}, p), admitted);
        }
        EXPECT_EQ(call(method, {.policy = granting("p", {})}, Principal{"p", {"admin"}}), admitted);
        EXPECT_EQ(call(method, {.policy = granting("p", {})}, std::nullopt), admitted);
    }
}

TEST_F(Admission, AnAdmittedCallReachesTheEngine) {
    const size_t engine_calls = engine->operations().size();
    call(Method::DropDatabase, {.policy = granting("p", {})}, std::nullopt);
    EXPECT_EQ(engine->operations().size(), engine_calls + 1);
}

TEST_F(Admission, TheRefusalNamesTheAnonymousCaller) {
    auto read_only = std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"*", "*", {Action::Read}}}));
    EXPECT_NE(call(Method::CountRecords, {.policy = read_only}, Principal{"anonymous", {}}).code,
              transport::Code::PermissionDenied);
    EXPECT_EQ(call(Method::DropDatabase, {.policy = read_only}, Principal{"anonymous", {}}),
              (Answer{transport::Code::PermissionDenied, "principal 'anonymous' lacks permission for this operation"}));
}

}  // namespace
}  // namespace orvanel::handler

#include <gtest/gtest.h>

#include <future>

#include "handler/handler.h"
#include "layers/permission_table.h"
#include "rpc/service_dispatcher.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

using layers::Action;
using rpc::Method;

constexpr Method kServed[] = {
    Method::Ping,           Method::GetServerInfo,    Method::ListDatabases,     Method::CreateDatabase,
    Method::DropDatabase,   Method::CreateRecord,     Method::UpdateRecord,      Method::DeleteRecord,
    Method::LookupByRid,    Method::CountRecords,     Method::BeginTransaction,  Method::CommitTransaction,
    Method::RollbackTransaction, Method::TombstoneAt,  Method::TombstoneAtBatch,  Method::TombstoneVectorBlob,
    Method::TruncateKind,   Method::DeleteByProperty, Method::GetTimeline,       Method::Traverse,
    Method::AnnSearch,      Method::AcquireLease,     Method::RenewLease,        Method::ReleaseLease,
    Method::SessionHandshake, Method::Heartbeat,      Method::FleetStatus,       Method::PublishIntent,
    Method::GetNodeState,
};

std::shared_ptr<layers::RbacPolicy> granting(const std::string& principal, std::vector<Action> actions) {
    return std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{principal, "*", std::move(actions)}}));
}

class Permission : public ::testing::Test {
protected:
    void SetUp() override { runtime = std::make_unique<rt::Runtime>(std::move(*rt::Runtime::build())); }
    void TearDown() override { runtime->shutdown(); }

    // One call through the dispatcher, as the transport makes it once the interceptor has put
    // the caller's principal in the context. The request is the empty message.
    rpc::UnaryOutcome call(std::shared_ptr<const layers::Policy> policy, Method method,
                           std::optional<Principal> principal) {
        auto handler = std::make_shared<Handler>(engine, std::nullopt, std::move(policy));
        rpc::ServiceDispatcher dispatcher(handler, *runtime, nullptr);
        auto context = std::make_shared<rpc::CallContext>();
        context->path = std::string(rpc::method_info(method).path);
        context->principal = std::move(principal);
        auto decoded = dispatcher.decode(method, {});
        std::promise<rpc::UnaryOutcome> done;
        dispatcher.call_unary(method, context, std::move(std::get<std::unique_ptr<rpc::DecodedMessage>>(decoded)),
                              [&](rpc::UnaryOutcome outcome) { done.set_value(std::move(outcome)); });
        return done.get_future().get();
    }

    static bool refused(const rpc::UnaryOutcome& outcome) {
        auto* status = std::get_if<rpc::RpcStatus>(&outcome);
        return status && status->code == rpc::Code::PermissionDenied;
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
};

TEST_F(Permission, EachServedMethodRefusesEveryActionButItsOwnBeforeAnythingRuns) {
    const std::vector<Action> all = {Action::Read, Action::Write, Action::Admin};
    for (Method method : kServed) {
        const auto name = rpc::method_info(method).name;
        SCOPED_TRACE(std::string(name));
        const std::optional<Action> own = layers::permission_action(method);
        std::vector<Action> others;
        for (Action a : all)
            if (a != own) others.push_back(a);

        size_t engine_calls = engine->operations().size();
        auto outcome = call(granting("p", others), method, Principal{"p", {"reader", "Admin"}});
        if (!own) {
            EXPECT_FALSE(refused(outcome));
            continue;
        }
        ASSERT_TRUE(refused(outcome));
        const auto& status = std::get<rpc::RpcStatus>(outcome);
        EXPECT_EQ(status.message, "principal 'p' lacks permission for this operation");
        EXPECT_TRUE(status.metadata.empty());
        EXPECT_EQ(engine->operations().size(), engine_calls);

        EXPECT_FALSE(refused(call(granting("q", {*own}), method, Principal{"q", {}})));
        EXPECT_FALSE(refused(call(granting("q", {}), method, Principal{"q", {"admin"}})));
    }
}

TEST_F(Permission, NoPolicyOrNoPrincipalMeansNoDecision) {
    auto nothing = granting("p", {});
    for (Method method : kServed) {
        SCOPED_TRACE(std::string(rpc::method_info(method).name));
        EXPECT_FALSE(refused(call(nullptr, method, Principal{"p", {}})));
        EXPECT_FALSE(refused(call(nothing, method, std::nullopt)));
    }
    // An admitted call reaches the engine (CreateRecord stops at its conversion: no header).
    size_t engine_calls = engine->operations().size();
    EXPECT_FALSE(refused(call(nothing, Method::DropDatabase, std::nullopt)));
    EXPECT_EQ(engine->operations().size(), engine_calls + 1);
}

TEST_F(Permission, TheRefusalNamesTheAnonymousCaller) {
    auto read_only = std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"*", "*", {Action::Read}}}));
    EXPECT_FALSE(refused(call(read_only, Method::CountRecords, Principal{"anonymous", {}})));
    auto outcome = call(read_only, Method::DropDatabase, Principal{"anonymous", {}});
    ASSERT_TRUE(refused(outcome));
    EXPECT_EQ(std::get<rpc::RpcStatus>(outcome).message, "principal 'anonymous' lacks permission for this operation");
}

}  // namespace
}  // namespace orvanel::handler

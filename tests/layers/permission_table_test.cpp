/*
 * Checks the action that permission_action asks for on every rpc method. Names are listed by
 * expected action, resolved through match_path as a request path would be, and gathered in a set
 * that must end up holding all methods.
 */
#include <gtest/gtest.h>

#include <set>

#include "layers/permission_table.h"

namespace orvanel::layers {
namespace {

// Every method that reads or changes data checks; a read-only caller can neither drop a
// database nor write in bulk.
TEST(PermissionTable, EveryMethodHasItsRow) {
    // An empty action marks the methods that ask for no permission.
    const std::vector<std::pair<std::optional<Action>, std::vector<std::string>>> rows = {
        {Action::Admin, {"CreateDatabase", "DropDatabase"}},
        {Action::Write, {"CreateRecord",      "UpdateRecord",          "DeleteRecord",         "TombstoneAt",
                         "TombstoneAtBatch",  "TombstoneVectorBlob",   "TruncateKind",         "DeleteByProperty",
                         "BulkInsert",        "InsertStream",          "BulkCreateNodes",      "BulkCreateEdges",
                         "BulkCreateRecords", "BulkCreateVectorBlobs", "BulkAttachEmbeddings", "BeginTransaction",
                         "CommitTransaction", "RollbackTransaction",   "RecordEpisode",        "PublishIntent",
                         "ResolveConflict",   "YDocApplyUpdate",       "AcquireLease",         "RenewLease",
                         "ReleaseLease"}},
        {Action::Read,
         {"LookupByRid", "CountRecords", "FindByProperty", "GetTimeline", "AnnSearch", "Traverse", "QueryEpisodes",
          "StreamEpisodes", "GetEpisodeChain", "GetCoChangeContext", "GetNodeState", "FleetStatus", "YDocGet",
          "YDocSubscribe", "Subscribe"}},
        {std::nullopt, {"Ping", "GetServerInfo", "ListDatabases", "SessionHandshake", "Heartbeat"}},
    };
    std::set<rpc::Method> seen;
    for (const auto& [action, names] : rows) {
        for (const std::string& name : names) {
            auto method = rpc::match_path("/orvanel.v1.Orvanel/" + name);
            ASSERT_TRUE(method.has_value()) << name;
            // Fails when a name is listed twice or when two names resolve to the same method.
            EXPECT_TRUE(seen.insert(*method).second) << name;
            EXPECT_EQ(permission_action(*method), action) << name;
        }
    }
    // As all entries are distinct, equal sizes mean that no method was left out. A new method
    // therefore fails here until it is given a row.
    EXPECT_EQ(seen.size(), rpc::kMethodCount);
}

}  // namespace
}  // namespace orvanel::layers

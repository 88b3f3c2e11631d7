// The state-changing methods whose handlers run the leader-term gate first (21), named from
// the service's method list; a rejection is labelled with the method's name. Not gated,
// although they change state: RollbackTransaction, the lease and session methods,
// ResolveConflict and YDocApplyUpdate.
#pragma once

#include <algorithm>
#include <array>

#include "rpc/method_table.h"

namespace orvanel::handler {

inline constexpr std::array kGatedMethods = {
    rpc::Method::CreateRecord,        rpc::Method::UpdateRecord,          rpc::Method::DeleteRecord,
    rpc::Method::TruncateKind,        rpc::Method::TombstoneAt,           rpc::Method::TombstoneAtBatch,
    rpc::Method::TombstoneVectorBlob, rpc::Method::DeleteByProperty,      rpc::Method::BulkInsert,
    rpc::Method::InsertStream,        rpc::Method::BulkCreateRecords,     rpc::Method::BulkCreateNodes,
    rpc::Method::BulkCreateEdges,     rpc::Method::BulkAttachEmbeddings,  rpc::Method::BulkCreateVectorBlobs,
    rpc::Method::BeginTransaction,    rpc::Method::CommitTransaction,     rpc::Method::CreateDatabase,
    rpc::Method::DropDatabase,        rpc::Method::RecordEpisode,         rpc::Method::PublishIntent,
};

constexpr bool is_gated(rpc::Method method) {
    return std::find(kGatedMethods.begin(), kGatedMethods.end(), method) != kGatedMethods.end();
}

}  // namespace orvanel::handler

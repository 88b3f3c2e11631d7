#include "layers/permission_table.h"

#include <cstdlib>

// A method added to the service without a row here must not build.
#pragma GCC diagnostic error "-Wswitch"

namespace orvanel::layers {

std::optional<Action> permission_action(rpc::Method method) {
    using M = rpc::Method;
    switch (method) {
        case M::CreateDatabase:
        case M::DropDatabase:
            return Action::Admin;

        case M::CreateRecord:
        case M::UpdateRecord:
        case M::DeleteRecord:
        case M::TombstoneAt:
        case M::TombstoneAtBatch:
        case M::TombstoneVectorBlob:
        case M::TruncateKind:
        case M::DeleteByProperty:
        case M::BulkInsert:
        case M::InsertStream:
        case M::BulkCreateNodes:
        case M::BulkCreateEdges:
        case M::BulkCreateRecords:
        case M::BulkCreateVectorBlobs:
        case M::BulkAttachEmbeddings:
        // Transaction calls ask for Write whatever runs inside, so a principal with read alone
        // cannot open one.
        case M::BeginTransaction:
        case M::CommitTransaction:
        case M::RollbackTransaction:
        case M::RecordEpisode:
        case M::PublishIntent:
        case M::ResolveConflict:
        case M::YDocApplyUpdate:
        case M::AcquireLease:
        case M::RenewLease:
        case M::ReleaseLease:
            return Action::Write;

        case M::LookupByRid:
        case M::CountRecords:
        case M::FindByProperty:
        case M::GetTimeline:
        case M::AnnSearch:
        case M::Traverse:
        case M::QueryEpisodes:
        case M::StreamEpisodes:
        case M::GetEpisodeChain:
        case M::GetCoChangeContext:
        case M::GetNodeState:
        case M::FleetStatus:
        case M::YDocGet:
        case M::YDocSubscribe:
        case M::Subscribe:
            return Action::Read;

        // None means that no permission is asked for, not that the call is refused.
        case M::Ping:
        case M::GetServerInfo:
        case M::ListDatabases:
        case M::SessionHandshake:
        case M::Heartbeat:
            return std::nullopt;
    }
    // A value cast from outside the enum can still get here. Returning none instead would skip the
    // permission check for it.
    std::abort();  // not a method
}

}  // namespace orvanel::layers

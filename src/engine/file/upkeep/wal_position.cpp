// The live WAL position source over the commit gate.
#include "engine/file/upkeep/wal_position.h"

#include "store/high_water.h"

namespace orvanel::engine {

index::WalPositionSource live_wal_position(std::shared_ptr<store::WalBackedRecordStore> store, fs::Path wal_folder) {
    return [store = std::move(store), folder = std::move(wal_folder)](const index::CaptureFn& capture) -> Status {
        const store::CommitGate::Exclusive hold(store->gate());
        ORVANEL_ASSIGN(uint64_t high_water, store::wal_high_water(folder));
        capture(high_water);
        return {};
    };
}

}  // namespace orvanel::engine

// The freshness rule and the fixed WAL position source.
#include "index/fast_path.h"

namespace orvanel::index {

// Compares a manifest's WAL position with the current one, supplies a fixed position to manifest
// writers, and removes the manifest of a log that lost an append.
std::optional<std::string> manifest_freshness_check(uint64_t recorded, uint64_t high_water) {
    if (recorded == high_water) return std::nullopt;
    return "manifest last_wal_lsn=" + std::to_string(recorded) + (recorded < high_water ? " < " : " > ") +
           "wal_high_water=" + std::to_string(high_water) + " (exact match required)";
}

WalPositionSource at_wal_position(uint64_t wal_high_water) {
    // The position is held by value, so the source can outlive this call; `capture` runs at once
    // on the caller's thread.
    return [wal_high_water](const CaptureFn& capture) -> Status {
        capture(wal_high_water);
        return {};
    };
}

EngineError withhold_manifest(const fs::Path& manifest, std::string_view index_name) {
    // A failed removal is reported instead of the lost append, since the manifest may still be on
    // disk.
    if (auto removed = fs::remove_file(manifest); !removed) return removed.error();
    return EngineError::index(std::string(index_name) +
                              " log missing a failed append; manifest withheld until rebuild");
}

}  // namespace orvanel::index

// RidUuidIndex: the persisted map from node UUID text to node rid: an append log in page
// bucket 9002 and the manifest "rid_uuid.manifest" in the database's indexes folder.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "core/ids.h"
#include "index/fast_path.h"
#include "index/index_log.h"
#include "index/log_manifest.h"
#include "page/manager.h"

namespace orvanel::index {

// UUID text to node rid; the texts point into the replayed log that the map comes with.
using UuidMap = absl::flat_hash_map<std::string_view, Rid>;

// A trusted open's content: the replayed map (a later record for a UUID wins), whose keys
// point into `log`, the bytes replayed; and the manifest it was checked against. Move-only,
// so that the keys never outlive or lose their bytes.
struct RidUuidRecovered {
    std::vector<uint8_t> log;
    UuidMap pairs;
    uint64_t log_end = 0;
    LogManifest manifest;

    RidUuidRecovered() = default;
    RidUuidRecovered(RidUuidRecovered&&) = default;
    RidUuidRecovered& operator=(RidUuidRecovered&&) = default;
    RidUuidRecovered(const RidUuidRecovered&) = delete;
    RidUuidRecovered& operator=(const RidUuidRecovered&) = delete;
};

// Appends since the last manifest above which an append is followed by a group commit.
inline constexpr uint32_t kRidUuidGroupCommitAfter = 4095;

class RidUuidIndex {
public:
    // Creates the indexes folder (and parents); its failure means the database runs without
    // a node-UUID log this process. Counters start at 0.
    static Result<std::shared_ptr<RidUuidIndex>> create(const fs::Path& indexes_dir,
                                                        std::shared_ptr<page::PageManager> pages);

    // Appends a record for (rid, uuid); returns its end. Counts one entry and one append.
    Result<uint64_t> append(Rid rid, std::string_view uuid);

    // True once more than 4095 appends wait for a manifest.
    bool group_commit_due() const;
    // The group commit after a typed Node create: writes the manifest when it is due (checked
    // again after taking the writer's turn), or with `now` whatever waits; true when it wrote.
    // The caller must not hold the commit gate (the source takes it).
    Result<bool> maybe_group_commit(const WalPositionSource& source, bool now = false);
    // Writes the manifest from the counters (see IndexLog::write_manifest) and returns what it wrote.
    Result<LogManifest> write_manifest(const WalPositionSource& source);

    // After a rebuild from the Node records: the map's size becomes the entry count.
    void set_entry_count(uint64_t entry_count) { log_.set_entry_count(entry_count); }
    // A rebuild that appends every live pair begins (clears an earlier failed append).
    void begin_rebuild() { log_.begin_rebuild(); }

    // Trusts the manifest and log or gives the reason to rebuild. Trusted: the replayed state
    // is installed and the next append lands right after the replayed log. Any other answer
    // resets the counters and removes the manifest, because the rebuild that follows writes
    // the log again from offset 0.
    FastPathOutcome<RidUuidRecovered> open(uint64_t wal_high_water, const env::Environment& env = env::process());
    // As open, with the manifest as the caller read it (read_manifest).
    FastPathOutcome<RidUuidRecovered> open(const ManifestOnDisk<LogManifest>& manifest, uint64_t wal_high_water,
                                           const env::Environment& env);
    // After an unclean stop: as open, but a manifest behind the WAL is trusted for what it
    // covers, the writes up to its last_wal_lsn, and only the pairs whose node `keep` accepts
    // are kept. The caller adds what the writes after that position hold.
    FastPathOutcome<RidUuidRecovered> open_behind(const ManifestOnDisk<LogManifest>& manifest, uint64_t wal_high_water,
                                                  const std::function<bool(Rid)>& keep, const env::Environment& env);
    ManifestOnDisk<LogManifest> read_manifest() const { return log_.read_manifest(); }

    LogState state() const { return log_.state(); }
    const fs::Path& manifest_path() const { return log_.manifest_path(); }

    RidUuidIndex(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages);

private:
    FastPathOutcome<RidUuidRecovered> replay(const ManifestOnDisk<LogManifest>& manifest, uint64_t wal_high_water,
                                             const std::function<bool(Rid)>* keep, const env::Environment& env);

    IndexLog log_;
};

Result<LogManifest> read_rid_uuid_manifest(const fs::Path& path);

}  // namespace orvanel::index

// IndexLog: what the node-UUID and edge-adjacency logs share: the log in a page bucket, its
// counters under one mutex, appends, the manifest writer, and the open's steps up to replay.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "index/fast_path.h"
#include "index/log_manifest.h"
#include "page/manager.h"

namespace orvanel::index {

// The counters a log keeps beside its bucket.
struct LogState {
    uint64_t log_end = 0;                 // end of the last record appended or replayed
    uint64_t entry_count = 0;             // node-UUID log only: installed count + appends
    uint32_t appends_since_manifest = 0;  // saturating
    bool missing_append = false;          // an append failed since the last rebuild began
};

// Why an open refused its files, before or during replay.
struct Refusal {
    FastPathKind kind;  // Unavailable or Stale
    std::string reason;
};

// The manifest and the log bytes it names, ready to replay.
struct LogToReplay {
    LogManifest manifest;
    std::vector<uint8_t> bytes;
};

class IndexLog {
public:
    // `prefix` starts the open's reason texts ("" for the node-UUID log, "edge_adj " for edges).
    IndexLog(const LogManifestKind& kind, std::string prefix, fs::Path manifest_path,
             std::shared_ptr<page::PageManager> pages, uint16_t bucket);

    LogState state() const;

    // Appends one encoded record (or several back to back, `records` of them) through the page
    // layer without holding the mutex, then counts them and raises log_end. Returns the end of
    // the bytes appended. A failure leaves the counters alone and marks the log as missing an
    // append, so that no manifest vouches for it until a rebuild (begin_rebuild) starts.
    Result<uint64_t> append(std::span<const uint8_t> bytes, uint32_t records, bool count_entries);

    // Sets entry_count and log_end, clears appends_since_manifest.
    void set_state(uint64_t entry_count, uint64_t log_end);
    // Sets entry_count (the size of a rebuilt map), clears appends_since_manifest.
    void set_entry_count(uint64_t entry_count);
    // A rebuild that re-appends every live entry starts: earlier failed appends no longer matter.
    void begin_rebuild();

    // Writes the manifest: under `source` copies log_end, entry_count (or `entry_count` when
    // given) and appends_since_manifest; flushes the page manager so that the log bytes it
    // names are on disk before it does; replaces the file; then takes the copied appends off
    // appends_since_manifest. Manifest writers take turns. With `only_if_due`, writes only
    // when appends_since_manifest is above it (checked after taking the turn) and returns
    // nullopt otherwise. A log missing an append gets no manifest: the file is removed, the
    // append count starts over, and Index "{name} log missing a failed append; manifest
    // withheld until rebuild" is returned. The caller must not hold the commit gate.
    Result<std::optional<LogManifest>> write_manifest(const WalPositionSource& source,
                                                      std::optional<uint64_t> entry_count,
                                                      std::optional<uint32_t> only_if_due = std::nullopt);

    // The open's first steps: force switch, manifest present and decodable, schema 1, its bucket,
    // exact freshness against `wal_high_water`, then the recorded log bytes. A manifest that
    // records no log and no entries gives an empty log; one that records entries but no log
    // is refused.
    std::expected<LogToReplay, Refusal> prepare_replay(uint64_t wal_high_water, const env::Environment& env);
    // A replay that consumed `replayed` of the manifest's bytes: refusal text when short.
    std::optional<Refusal> check_replay_length(uint64_t replayed, uint64_t log_len) const;
    // Installs a trusted replay and points the bucket's next append after it.
    void trust(uint64_t entry_count, uint64_t log_len);
    // After a refusal: counters to 0 and the manifest removed, since the rebuild that follows
    // writes the log anew from offset 0 over records the old manifest names.
    void refuse();

    page::PageManager& pages() const { return *pages_; }
    uint16_t bucket() const { return bucket_; }
    const fs::Path& manifest_path() const { return manifest_path_; }
    const std::string& prefix() const { return prefix_; }

private:
    const LogManifestKind& kind_;
    std::string prefix_;
    fs::Path manifest_path_;
    std::shared_ptr<page::PageManager> pages_;
    uint16_t bucket_;
    mutable std::mutex mu_;  // guards state_, never held across I/O
    LogState state_;
    std::mutex manifest_mu_;  // one manifest writer at a time
};

}  // namespace orvanel::index

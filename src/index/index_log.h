// IndexLog: what the node-UUID and edge-adjacency logs share beyond their counters: the
// manifest they write and the open's steps up to replay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "index/fast_path.h"
#include "index/log_counters.h"
#include "index/log_manifest.h"
#include "page/manager.h"

namespace orvanel::index {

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

class IndexLog : public LogCounters {
public:
    // `prefix` starts the open's reason texts ("" for the node-UUID log, "edge_adj " for edges).
    IndexLog(const LogManifestKind& kind, std::string prefix, fs::Path manifest_path,
             std::shared_ptr<page::PageManager> pages, uint16_t bucket);

    // Writes the manifest (LogCounters::write_manifest) naming the bucket, log_end and
    // entry_count (or `entry_count` when given, or what `count_at_capture` reads inside the
    // capture); nullopt when `only_if_due` held it back.
    Result<std::optional<LogManifest>> write_manifest(const WalPositionSource& source,
                                                      std::optional<uint64_t> entry_count,
                                                      std::optional<uint32_t> only_if_due = std::nullopt,
                                                      const std::function<uint64_t()>& count_at_capture = {});

    // The open's first steps: force switch, manifest present and decodable, schema 1, its bucket,
    // exact freshness against `wal_high_water`, then the recorded log bytes. A manifest that
    // records no log and no entries gives an empty log; one that records entries but no log
    // is refused. With `behind_ok` a manifest behind the high-water passes too (one ahead of it
    // does not): its log holds what the writes up to its position appended.
    // `manifest` is the file as read at `manifest_path()` (read_manifest, or the caller's one read).
    std::expected<LogToReplay, Refusal> prepare_replay(const ManifestOnDisk<LogManifest>& manifest,
                                                       uint64_t wal_high_water, const env::Environment& env,
                                                       bool behind_ok = false);
    ManifestOnDisk<LogManifest> read_manifest() const;
    // A replay that consumed `replayed` of the manifest's bytes: refusal text when short.
    std::optional<Refusal> check_replay_length(uint64_t replayed, uint64_t log_len) const;
    // Installs a trusted replay and points the bucket's next append after it.
    void trust(uint64_t entry_count, uint64_t log_len);

    const std::string& prefix() const { return prefix_; }

private:
    const LogManifestKind& kind_;
    std::string prefix_;
};

}  // namespace orvanel::index

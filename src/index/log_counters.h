// LogCounters: what every index log in a page bucket keeps beside it (the node-UUID, edge and
// property logs): its counters under one mutex, the append that counts, and the manifest
// writer that vouches for the log only while no append has been lost since the last rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/thread_annotations.h"
#include "index/fast_path.h"
#include "page/manager.h"

namespace orvanel::index {

// The counters a log keeps beside its bucket.
struct LogState {
    uint64_t log_end = 0;                 // end of the last record appended or replayed
    uint64_t entry_count = 0;             // installed count + counted appends
    uint32_t appends_since_manifest = 0;  // saturating
    bool missing_append = false;          // an append failed since the last rebuild began
};

class LogCounters {
public:
    // How the owner reports a refused file that could not be removed.
    using RemoveWarning = std::function<void(const fs::Path& path, const EngineError& error)>;

    // `name` names the index in the withheld-manifest error ("property_idx", "rid_uuid", ...).
    LogCounters(std::string name, fs::Path manifest_path, std::shared_ptr<page::PageManager> pages, uint16_t bucket,
                RemoveWarning warn);

    LogState state() const EXCLUDES(mu_);

    // Appends one encoded record (or several back to back, `records` of them) through the page
    // layer without holding the mutex, then counts them (entry_count too with `count_entries`)
    // and raises log_end. Returns the end of the bytes appended. A failure leaves the counters
    // alone and marks the log as missing an append, so that no manifest vouches for it until a
    // rebuild (begin_rebuild) starts.
    Result<uint64_t> append(std::span<const uint8_t> bytes, uint32_t records, bool count_entries) EXCLUDES(mu_);

    // Sets entry_count (the size of a rebuilt map), clears appends_since_manifest.
    void set_entry_count(uint64_t entry_count) EXCLUDES(mu_);
    // A rebuild that re-appends every live entry starts: earlier failed appends no longer matter.
    void begin_rebuild() EXCLUDES(mu_);
    // Installs a trusted replay: its counts, nothing missing, nothing since the manifest.
    void install(uint64_t entry_count, uint64_t log_end) EXCLUDES(mu_);
    // After a refusal: counters to 0 and the manifest removed, since the rebuild that follows
    // writes the log anew from offset 0 over records the old manifest names.
    void refuse() EXCLUDES(mu_);

    // The manifest's bytes for the counters copied with the WAL position `wal`.
    using EncodeManifest = std::function<std::vector<uint8_t>(const LogState& copied, uint64_t wal)>;
    // Writes the manifest: copies the counters inside `source`'s capture, flushes the page
    // manager so that the log bytes it names are on disk first, replaces the file with what
    // `encode` makes, then takes the copied appends off appends_since_manifest. Manifest
    // writers take turns. With `only_if_due`, writes only when appends_since_manifest is above
    // it (checked after taking the turn) and returns false otherwise. A log missing an append
    // gets no manifest: the file is removed, the append count starts over, and Index "{name}
    // log missing a failed append; manifest withheld until rebuild" is returned. The caller
    // must not hold the commit gate. `count_at_capture`, when given, is read inside the capture
    // as the copied entry_count (an owner whose entries the log does not count itself).
    Result<bool> write_manifest(const WalPositionSource& source, const EncodeManifest& encode,
                                std::optional<uint32_t> only_if_due = std::nullopt,
                                const std::function<uint64_t()>& count_at_capture = {}) EXCLUDES(manifest_mu_, mu_);

    page::PageManager& pages() const { return *pages_; }
    uint16_t bucket() const { return bucket_; }
    const fs::Path& manifest_path() const { return manifest_path_; }
    const std::string& name() const { return name_; }
    // Removes a refused file, reporting a failure through the owner's warning.
    void remove_refused(const fs::Path& path) const;

private:
    std::string name_;
    fs::Path manifest_path_;
    std::shared_ptr<page::PageManager> pages_;
    uint16_t bucket_;
    RemoveWarning warn_;
    Mutex manifest_mu_ ACQUIRED_BEFORE(mu_);  // one manifest writer at a time
    mutable Mutex mu_;                        // never held across I/O
    LogState state_ GUARDED_BY(mu_);
};

}  // namespace orvanel::index

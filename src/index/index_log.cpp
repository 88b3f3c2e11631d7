// Appends, manifest writes and the shared open steps of the node-UUID and edge-adjacency logs.
#include "index/index_log.h"

#include "core/engine_env.h"
#include "core/log.h"

namespace orvanel::index {

// Binds the shared log counters to one kind of 40-byte manifest and decides at open whether the
// log on disk can be replayed. An open passes the manifest to prepare_replay, replays the bytes it
// returns, hands the consumed length to check_replay_length and calls trust only if nothing was
// refused. Refusals carry a kind and a reason as values, and the counters stay untouched until
// trust. Later manifest writes go through the base class, which supplies the counters and WAL
// position to encode.
IndexLog::IndexLog(const LogManifestKind& kind, std::string prefix, fs::Path manifest_path,
                   std::shared_ptr<page::PageManager> pages, uint16_t bucket)
    : LogCounters(std::string(kind.name), std::move(manifest_path), std::move(pages), bucket,
                  [&kind](const fs::Path&, const EngineError& error) {
                      // The callback holds `kind` by reference, as kind_ does, so the kind must
                      // outlive this log; the two namespace-scope constants do.
                      log::warn("orvanel::index", "could not remove refused index manifest",
                                {{"index", kind.name}, {"error", error.display()}});
                  }),
      kind_(kind),
      prefix_(std::move(prefix)) {}

Result<std::optional<LogManifest>> IndexLog::write_manifest(const WalPositionSource& source,
                                                            std::optional<uint64_t> entry_count,
                                                            std::optional<uint32_t> only_if_due,
                                                            const std::function<uint64_t()>& count_at_capture) {
    // Declared outside the encoder so that the values written can be returned. When the write is
    // held back the encoder does not run and `m` keeps its defaults, hence the nullopt below.
    LogManifest m;
    auto encode = [&](const LogState& copied, uint64_t wal) {
        m.last_wal_lsn = wal;
        // An explicit entry_count wins even over what count_at_capture put into the copy.
        m.entry_count = entry_count.value_or(copied.entry_count);
        m.bucket = bucket();
        m.log_len = copied.log_end;
        const auto bytes = encode_log_manifest(kind_, m);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    ORVANEL_ASSIGN(bool written, LogCounters::write_manifest(source, encode, only_if_due, count_at_capture));
    return written ? std::optional<LogManifest>(m) : std::nullopt;
}

ManifestOnDisk<LogManifest> IndexLog::read_manifest() const {
    return read_manifest_on_disk<LogManifest>(manifest_path(),
                                              [this](const fs::Path& path) { return read_log_manifest(kind_, path); });
}

std::expected<LogToReplay, Refusal> IndexLog::prepare_replay(const ManifestOnDisk<LogManifest>& manifest,
                                                             uint64_t wal_high_water, const env::Environment& env,
                                                             bool behind_ok) {
    auto refuse_with = [](FastPathKind k, std::string reason) {
        return std::unexpected(Refusal{k, std::move(reason)});
    };
    // Tested before the manifest is looked at, so a forced rebuild reports Stale even when there
    // is no manifest at all.
    if (force_index_rebuild(env)) return refuse_with(FastPathKind::Stale, std::string(kForcedReason));
    const std::string name(kind_.name);
    if (!manifest) {
        return refuse_with(FastPathKind::Unavailable,
                           prefix_.empty() ? "no manifest on disk" : name + ": no manifest on disk");
    }
    // The outer level says whether a file was there, the inner one whether it could be read and
    // decoded.
    if (!*manifest) {
        return refuse_with(FastPathKind::Unavailable,
                           prefix_ + "manifest decode failed: " + manifest->error().display());
    }
    const LogManifest& m = **manifest;
    if (m.schema_ver != 1) {
        return refuse_with(FastPathKind::Unavailable,
                           prefix_ + "schema_ver mismatch: manifest=" + std::to_string(m.schema_ver) + " expected=1");
    }
    if (m.bucket != bucket()) {
        return refuse_with(FastPathKind::Unavailable, prefix_ + "manifest names log bucket " +
                                                          std::to_string(m.bucket) + " expected " +
                                                          std::to_string(bucket()));
    }
    // Only a lag is forgiven. With a high-water of 100 and behind_ok, position 90 passes whatever
    // the freshness check says, while 110 is not behind and that check's verdict stands.
    const bool behind = behind_ok && m.last_wal_lsn < wal_high_water;
    if (auto stale = manifest_freshness_check(m.last_wal_lsn, wal_high_water); stale && !behind) {
        return refuse_with(FastPathKind::Stale, std::move(*stale));
    }
    LogToReplay out{m, {}};
    // A zero length returns without touching the pages: zero entries make a valid empty log, but a
    // nonzero count contradicts it.
    if (m.log_len == 0) {
        if (m.entry_count == 0) return out;
        return refuse_with(FastPathKind::Unavailable, prefix_ + "manifest records " + std::to_string(m.entry_count) +
                                                          " entries but no log (log inconsistent with manifest)");
    }
    auto bytes = pages().read_at(Rid::make(bucket(), 0), m.log_len);
    if (!bytes)
        return refuse_with(FastPathKind::Unavailable, prefix_ + "log replay failed: " + bytes.error().display());
    out.bytes = std::move(*bytes);
    return out;
}

std::optional<Refusal> IndexLog::check_replay_length(uint64_t replayed, uint64_t log_len) const {
    // Consuming 960 of 1000 bytes is a refusal; 1000 is a full replay.
    if (replayed >= log_len) return std::nullopt;
    return Refusal{FastPathKind::Unavailable, prefix_ + "log replay stopped early at offset " +
                                                  std::to_string(replayed) + " of " + std::to_string(log_len) +
                                                  " (likely corruption)"};
}

// Both steps are needed: install replaces the counters as a whole, and the cursor move keeps the
// next append from landing on the replayed records.
void IndexLog::trust(uint64_t entry_count, uint64_t log_len) {
    install(entry_count, log_len);
    pages().bump_append_cursor(bucket(), log_len);
}

}  // namespace orvanel::index

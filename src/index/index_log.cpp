// Appends, manifest writes and the shared open steps of the node-UUID and edge-adjacency logs.
#include "index/index_log.h"

#include <algorithm>
#include <limits>

#include "core/engine_env.h"
#include "core/log.h"
#include "index/index_file.h"

namespace orvanel::index {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint32_t sat_add32(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

}  // namespace

IndexLog::IndexLog(const LogManifestKind& kind, std::string prefix, fs::Path manifest_path,
                   std::shared_ptr<page::PageManager> pages, uint16_t bucket)
    : kind_(kind), prefix_(std::move(prefix)), manifest_path_(std::move(manifest_path)), pages_(std::move(pages)),
      bucket_(bucket) {}

LogState IndexLog::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

Result<uint64_t> IndexLog::append(std::span<const uint8_t> bytes, uint32_t records, bool count_entries) {
    auto rid = pages_->append(bucket_, bytes);
    if (!rid) {
        std::lock_guard lock(mu_);
        state_.missing_append = true;
        return fail(std::move(rid).error());
    }
    const uint64_t end = rid->position() + bytes.size();
    std::lock_guard lock(mu_);
    state_.appends_since_manifest = sat_add32(state_.appends_since_manifest, records);
    if (count_entries) state_.entry_count = sat_add(state_.entry_count, records);
    state_.log_end = std::max(state_.log_end, end);
    return end;
}

void IndexLog::set_state(uint64_t entry_count, uint64_t log_end) {
    std::lock_guard lock(mu_);
    state_.entry_count = entry_count;
    state_.log_end = log_end;
    state_.appends_since_manifest = 0;
}

void IndexLog::set_entry_count(uint64_t entry_count) {
    std::lock_guard lock(mu_);
    state_.entry_count = entry_count;
    state_.appends_since_manifest = 0;
}

void IndexLog::begin_rebuild() {
    std::lock_guard lock(mu_);
    state_.missing_append = false;
}

Result<std::optional<LogManifest>> IndexLog::write_manifest(const WalPositionSource& source,
                                                            std::optional<uint64_t> entry_count,
                                                            std::optional<uint32_t> only_if_due) {
    std::lock_guard turn(manifest_mu_);
    if (only_if_due && state().appends_since_manifest <= *only_if_due) return std::optional<LogManifest>();

    ORVANEL_ASSIGN(auto captured, capture_state<LogState>(source, [&] { return state(); }));
    const auto& [copied, wal] = captured;
    if (copied.missing_append) {
        // Retrying before a rebuild cannot help: start the group-commit count over.
        {
            std::lock_guard lock(mu_);
            state_.appends_since_manifest = 0;
        }
        return fail(withhold_manifest(manifest_path_, kind_.name));
    }
    // The log lives in cached pages: they reach the disk before a manifest names them.
    ORVANEL_TRY(pages_->flush());

    LogManifest m;
    m.last_wal_lsn = wal;
    m.entry_count = entry_count.value_or(copied.entry_count);
    m.bucket = bucket_;
    m.log_len = copied.log_end;
    const auto bytes = encode_log_manifest(kind_, m);
    ORVANEL_TRY(replace_file(manifest_path_, bytes));

    std::lock_guard lock(mu_);
    state_.appends_since_manifest -= std::min(state_.appends_since_manifest, copied.appends_since_manifest);
    return std::optional<LogManifest>(m);
}

std::expected<LogToReplay, Refusal> IndexLog::prepare_replay(uint64_t wal_high_water, const env::Environment& env) {
    auto refuse_with = [](FastPathKind k, std::string reason) { return std::unexpected(Refusal{k, std::move(reason)}); };
    if (force_index_rebuild(env)) return refuse_with(FastPathKind::Stale, std::string(kForcedReason));
    const std::string name(kind_.name);
    if (!fs::path_exists(manifest_path_)) {
        return refuse_with(FastPathKind::Unavailable,
                           prefix_.empty() ? "no manifest on disk" : name + ": no manifest on disk");
    }
    auto manifest = read_log_manifest(kind_, manifest_path_);
    if (!manifest) {
        return refuse_with(FastPathKind::Unavailable, prefix_ + "manifest decode failed: " + manifest.error().display());
    }
    const LogManifest& m = *manifest;
    if (m.schema_ver != 1) {
        return refuse_with(FastPathKind::Unavailable,
                           prefix_ + "schema_ver mismatch: manifest=" + std::to_string(m.schema_ver) + " expected=1");
    }
    if (m.bucket != bucket_) {
        return refuse_with(FastPathKind::Unavailable, prefix_ + "manifest names log bucket " +
                                                          std::to_string(m.bucket) + " expected " +
                                                          std::to_string(bucket_));
    }
    if (auto stale = manifest_freshness_check(m.last_wal_lsn, wal_high_water)) {
        return refuse_with(FastPathKind::Stale, std::move(*stale));
    }
    LogToReplay out{m, {}};
    if (m.log_len == 0) {
        if (m.entry_count == 0) return out;
        return refuse_with(FastPathKind::Unavailable, prefix_ + "manifest records " + std::to_string(m.entry_count) +
                                                          " entries but no log (log inconsistent with manifest)");
    }
    auto bytes = pages_->read_at(Rid::make(bucket_, 0), m.log_len);
    if (!bytes) return refuse_with(FastPathKind::Unavailable, prefix_ + "log replay failed: " + bytes.error().display());
    out.bytes = std::move(*bytes);
    return out;
}

std::optional<Refusal> IndexLog::check_replay_length(uint64_t replayed, uint64_t log_len) const {
    if (replayed >= log_len) return std::nullopt;
    return Refusal{FastPathKind::Unavailable, prefix_ + "log replay stopped early at offset " +
                                                  std::to_string(replayed) + " of " + std::to_string(log_len) +
                                                  " (likely corruption)"};
}

void IndexLog::trust(uint64_t entry_count, uint64_t log_len) {
    {
        std::lock_guard lock(mu_);
        state_ = LogState{log_len, entry_count, 0, false};
    }
    pages_->bump_append_cursor(bucket_, log_len);
}

void IndexLog::refuse() {
    {
        std::lock_guard lock(mu_);
        state_ = LogState{};
    }
    if (auto removed = fs::remove_file(manifest_path_); !removed) {
        log::warn("orvanel::index", "could not remove refused index manifest",
                  {{"index", kind_.name}, {"error", removed.error().display()}});
    }
}

}  // namespace orvanel::index

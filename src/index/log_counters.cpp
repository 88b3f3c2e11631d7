// The counters, appends and manifest writes shared by the index logs.
#include "index/log_counters.h"

#include <algorithm>

#include "core/saturating.h"

namespace orvanel::index {

// Counts what goes into a log and writes the manifest that describes it. Appends reach the page
// layer first and are counted under mu_ afterwards, while manifest writers queue on manifest_mu_
// and take mu_ only briefly to copy or adjust the counters. A failed append sets a flag that makes
// write_manifest withhold the file until a rebuild, install or refuse clears it.
LogCounters::LogCounters(std::string name, fs::Path manifest_path, std::shared_ptr<page::PageManager> pages,
                         uint16_t bucket, RemoveWarning warn)
    : name_(std::move(name)),
      manifest_path_(std::move(manifest_path)),
      pages_(std::move(pages)),
      bucket_(bucket),
      warn_(std::move(warn)) {}

LogState LogCounters::state() const {
    Lock lock(mu_);
    return state_;
}

Result<uint64_t> LogCounters::append(std::span<const uint8_t> bytes, uint32_t records, bool count_entries) {
    auto rid = pages_->append(bucket_, bytes);
    if (!rid) {
        Lock lock(mu_);
        state_.missing_append = true;
        return fail(std::move(rid).error());
    }
    const uint64_t end = rid->position() + bytes.size();
    Lock lock(mu_);
    state_.appends_since_manifest = saturating_add(state_.appends_since_manifest, records);
    if (count_entries) state_.entry_count = saturating_add<uint64_t>(state_.entry_count, records);
    // The page append ran without the mutex, so two appends may arrive here out of order: an end
    // of 1040 must not replace 1080.
    state_.log_end = std::max(state_.log_end, end);
    return end;
}

void LogCounters::set_entry_count(uint64_t entry_count) {
    Lock lock(mu_);
    state_.entry_count = entry_count;
    state_.appends_since_manifest = 0;
}

void LogCounters::begin_rebuild() {
    Lock lock(mu_);
    state_.missing_append = false;
}

void LogCounters::install(uint64_t entry_count, uint64_t log_end) {
    Lock lock(mu_);
    state_ = LogState{log_end, entry_count, 0, false};
}

void LogCounters::refuse() {
    {
        Lock lock(mu_);
        state_ = LogState{};
    }
    remove_refused(manifest_path_);
}

void LogCounters::remove_refused(const fs::Path& path) const {
    if (auto removed = fs::remove_file(path); !removed) warn_(path, removed.error());
}

Result<bool> LogCounters::write_manifest(const WalPositionSource& source, const EncodeManifest& encode,
                                         std::optional<uint32_t> only_if_due,
                                         const std::function<uint64_t()>& count_at_capture) {
    Lock turn(manifest_mu_);
    // Exactly at the limit is not due: with a limit of 100, 100 appends wait and 101 write. A
    // writer that waited for its turn sees the count its predecessor lowered.
    if (only_if_due && state().appends_since_manifest <= *only_if_due) return false;

    ORVANEL_ASSIGN(auto captured, capture_state<LogState>(source, [&] {
                       LogState copied = state();
                       if (count_at_capture) copied.entry_count = count_at_capture();
                       return copied;
                   }));
    const auto& [copied, wal] = captured;
    if (copied.missing_append) {
        // Retrying before a rebuild cannot help: start the group-commit count over.
        {
            Lock lock(mu_);
            state_.appends_since_manifest = 0;
        }
        return fail(withhold_manifest(manifest_path_, name_));
    }
    // The log lives in cached pages: they reach the disk before a manifest names them.
    ORVANEL_TRY(pages_->flush());
    ORVANEL_TRY(fs::replace_file(manifest_path_, encode(copied, wal)));

    Lock lock(mu_);
    // Appends made during the flush stay counted: 50 copied and 53 now leaves 3. The min keeps the
    // unsigned count from wrapping when set_entry_count or install has zeroed it meanwhile.
    state_.appends_since_manifest -= std::min(state_.appends_since_manifest, copied.appends_since_manifest);
    return true;
}

}  // namespace orvanel::index

// The open sequence and the choice between snapshot, tail replay and full replay.
#include "store/open.h"

#include <absl/container/flat_hash_map.h>

#include <optional>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "page/bucket.h"
#include "page/manager.h"
#include "page/page_cache.h"
#include "store/high_water.h"
#include "store/snapshot.h"
#include "wal/replay.h"
#include "wal/segment_name.h"

namespace orvanel::store {

namespace {

// Why the bucket files cannot hold every frame the snapshot names (a bucket lost or cut short
// after the checkpoint wrote it); nullopt when they can. The log still has those frames, so the
// caller replays it whole instead of serving records whose bytes are gone.
std::optional<EngineError> snapshot_beyond_buckets(page::PageManager& pages, const LoadedSnapshot& snap) {
    for (const auto& [bucket, end] : snap.bucket_ends) {
        const uint64_t held = pages.bucket_len(bucket);
        if (held >= end) continue;
        return EngineError::codec("record-index snapshot names bytes up to " + std::to_string(end) + " of " +
                                  (pages.folder() / page::bucket_file_name(bucket, pages.page_size())).string() +
                                  ", which holds " + std::to_string(held));
    }
    return std::nullopt;
}

// Sets the snapshot's entries and moves each bucket's cursor past its furthest frame.
void install_snapshot(WalBackedRecordStore& store, LoadedSnapshot& snap) {
    for (const auto& [bucket, end] : snap.bucket_ends) store.page_manager()->bump_append_cursor(bucket, end);
    store.mutable_record_index().replace(std::move(snap.map));
}

}  // namespace

Result<OpenedRecordStore> open_record_store(const fs::Path& wal_folder, const fs::Path& paged_folder,
                                            uint64_t page_cache_bytes, RecordStoreOptions options) {
    ORVANEL_TRY(fs::create_dirs(wal_folder));
    ORVANEL_TRY(fs::create_dirs(paged_folder));
    ORVANEL_ASSIGN(auto wal, wal::Wal::open(wal_folder, options.wal));
    // Before any position is compared with the log: a segment lost from the middle is named as
    // such, whatever the snapshot says.
    ORVANEL_ASSIGN(const auto segments, wal::list_wal_segments(wal_folder));
    ORVANEL_TRY(wal::check_segment_numbering(segments));
    const size_t pages = page::page_cache_capacity(page_cache_bytes);
    auto cache = std::make_shared<page::PageCache>(pages);
    auto manager = std::make_shared<page::PageManager>(paged_folder, page::make_database_id(kPageDatabaseId),
                                                       std::move(cache), pages);
    const std::string db = options.db;
    auto store = std::make_shared<WalBackedRecordStore>(std::move(wal), std::move(manager), std::move(options));

    // Decide: nullopt = full replay, else the snapshot is installed and the tail from S replayed.
    std::optional<uint64_t> tail_from;
    bool replay = true;
    auto loaded = load_record_index_snapshot(wal_folder);
    Result<uint64_t> observed = loaded && *loaded ? wal_high_water(wal_folder) : Result<uint64_t>(0);
    if (loaded && *loaded && !observed) loaded = fail(observed.error());
    auto unrecoverable = [&db](const EngineError& error) {
        log::warn(wal::kWalTarget, "record-index snapshot could not be recovered; replaying full WAL",
                  {{"db", db}, {"error", error.display()}});
    };
    if (!loaded) {
        unrecoverable(loaded.error());
    } else if (*loaded) {
        LoadedSnapshot& snap = **loaded;
        const uint64_t s = snap.high_water;
        const uint64_t o = *observed;
        if (s > o) {
            // The checkpoint's position is synced log: the log has lost acknowledged writes.
            return fail(log_lost_before(wal_folder / data_folder::kRecordIndexSnapshotFile, s, wal_folder, o));
        } else if (auto lost = snapshot_beyond_buckets(*store->page_manager(), snap)) {
            unrecoverable(*lost);
        } else if (s == o) {
            install_snapshot(*store, snap);
            log::info(wal::kWalTarget, "record-index snapshot recovered; skipping WAL replay",
                      {{"db", db}, {"entries", store->record_index().size()}});
            replay = false;
        } else if (auto problem = wal_start_problem(wal_folder, s)) {
            log::warn(wal::kWalTarget,
                      "record-index snapshot position is not at a readable WAL record; replaying full WAL",
                      {{"db", db}, {"snapshot", s}, {"observed", o}, {"error", problem->display()}});
        } else {
            log::info(wal::kWalTarget, "record-index snapshot is stale; replaying WAL tail",
                      {{"db", db}, {"snapshot", s}, {"observed", o}});
            install_snapshot(*store, snap);
            log::info(wal::kWalTarget, "record-index snapshot recovered; replaying WAL tail",
                      {{"db", db},
                       {"entries", store->record_index().size()},
                       {"tail_from", s},
                       {"observed", o},
                       {"tail_bytes", o - s}});
            tail_from = s;
        }
    }
    if (!replay) return OpenedRecordStore{std::move(store), false};

    WalBackedRecordStore& target = *store;
    wal::ApplyFn apply = [&target](const wal::ReplayedTx& tx) { return target.apply_replayed_tx(tx); };
    if (tail_from) {
        ORVANEL_TRY(wal::replay_wal_tail(wal_folder, *tail_from, apply));
    } else {
        ORVANEL_TRY(wal::replay_wal_full(wal_folder, apply));
    }
    log::info(wal::kWalTarget,
              "record-index snapshot refresh deferred until after startup; structural graph is ready without "
              "blocking on mmap msync",
              {{"db", db}});
    return OpenedRecordStore{std::move(store), true};
}

}  // namespace orvanel::store

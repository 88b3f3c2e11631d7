// Node-UUID index: appends, group commit, manifest writes and the trusted open with replay.
#include "index/rid_uuid_index.h"

#include "core/data_folder_names.h"
#include "index/index_file.h"
#include "index/rid_uuid_record.h"
#include "page/buckets.h"

namespace orvanel::index {

RidUuidIndex::RidUuidIndex(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages)
    : log_(kRidUuidManifest, "", indexes_dir / data_folder::kRidUuidManifestFile, std::move(pages),
           page::kRidUuidLogBucket) {}

Result<std::shared_ptr<RidUuidIndex>> RidUuidIndex::create(const fs::Path& indexes_dir,
                                                           std::shared_ptr<page::PageManager> pages) {
    ORVANEL_TRY(fs::create_dirs(indexes_dir));
    return std::make_shared<RidUuidIndex>(indexes_dir, std::move(pages));
}

Result<uint64_t> RidUuidIndex::append(Rid rid, std::string_view uuid) {
    const auto record = encode_rid_uuid_record(rid, uuid);
    return log_.append(record, 1, true);
}

bool RidUuidIndex::group_commit_due() const {
    return log_.state().appends_since_manifest > kRidUuidGroupCommitAfter;
}

Result<bool> RidUuidIndex::maybe_group_commit(const WalPositionSource& source, bool now) {
    const auto due = now ? std::nullopt : std::optional<uint32_t>(kRidUuidGroupCommitAfter);
    ORVANEL_ASSIGN(auto written, log_.write_manifest(source, std::nullopt, due));
    return written.has_value();
}

Result<LogManifest> RidUuidIndex::write_manifest(const WalPositionSource& source) {
    ORVANEL_ASSIGN(auto written, log_.write_manifest(source, std::nullopt));
    return *written;
}

FastPathOutcome<RidUuidRecovered> RidUuidIndex::open(uint64_t wal_high_water, const env::Environment& env) {
    return replay(read_manifest(), wal_high_water, nullptr, env);
}

FastPathOutcome<RidUuidRecovered> RidUuidIndex::open(const ManifestOnDisk<LogManifest>& manifest,
                                                     uint64_t wal_high_water, const env::Environment& env) {
    return replay(manifest, wal_high_water, nullptr, env);
}

FastPathOutcome<RidUuidRecovered> RidUuidIndex::open_behind(const ManifestOnDisk<LogManifest>& manifest,
                                                            uint64_t wal_high_water,
                                                            const std::function<bool(Rid)>& keep,
                                                            const env::Environment& env) {
    return replay(manifest, wal_high_water, &keep, env);
}

FastPathOutcome<RidUuidRecovered> RidUuidIndex::replay(const ManifestOnDisk<LogManifest>& manifest,
                                                       uint64_t wal_high_water, const std::function<bool(Rid)>* keep,
                                                       const env::Environment& env) {
    auto refused = [&](Refusal r) {
        log_.refuse();
        return r.kind == FastPathKind::Stale ? FastPathOutcome<RidUuidRecovered>::stale(std::move(r.reason))
                                             : FastPathOutcome<RidUuidRecovered>::unavailable(std::move(r.reason));
    };
    auto prepared = log_.prepare_replay(manifest, wal_high_water, env, keep != nullptr);
    if (!prepared) return refused(std::move(prepared).error());
    RidUuidRecovered out;
    out.manifest = prepared->manifest;
    out.log = std::move(prepared->bytes);
    const LogManifest& m = out.manifest;
    const std::span<const uint8_t> bytes = out.log;

    // Reserve for what the log can hold at most, bounded by what the manifest counted.
    out.pairs.reserve(std::min<uint64_t>(m.entry_count, bytes.size() / (kRidUuidRecordHead + 4)));
    // Records are decoded a few ahead of their insert, with their slots prefetched, so that
    // the map's cache misses overlap instead of adding up.
    constexpr size_t kAhead = 8;
    RidUuidRecordView ring[kAhead];
    size_t at = 0, decoded = 0, inserted = 0;
    bool more = true;
    while (true) {
        while (more && decoded - inserted < kAhead && bytes.size() - at >= 8) {
            auto rec = decode_rid_uuid_record(bytes.subspan(at));
            if (!rec) {
                more = false;
                break;
            }
            out.pairs.prefetch(rec->uuid);
            ring[decoded++ % kAhead] = *rec;
            at += rec->consumed;
        }
        if (inserted == decoded) break;
        const RidUuidRecordView& r = ring[inserted++ % kAhead];
        if (keep && !(*keep)(r.rid)) continue;
        // An id names the node created last with it, the highest record id: a rebuild appends the
        // live nodes in no order of their creation.
        auto [it, first] = out.pairs.try_emplace(r.uuid, r.rid);
        if (!first && it->second < r.rid) it->second = r.rid;
    }
    const uint64_t records = decoded;
    if (auto short_replay = log_.check_replay_length(at, m.log_len)) return refused(std::move(*short_replay));
    // Every counted entry was appended as a record: fewer records means the log is not the
    // one the manifest counted (a failed append, or an older log's bytes).
    if (records < m.entry_count) {
        return refused(Refusal{FastPathKind::Unavailable, "rid_uuid replay recovered " + std::to_string(records) +
                                                              " of " + std::to_string(m.entry_count) +
                                                              " records (log inconsistent with manifest)"});
    }
    out.log_end = at;
    log_.trust(out.pairs.size(), m.log_len);
    return FastPathOutcome<RidUuidRecovered>::trusted(std::move(out));
}

Result<LogManifest> read_rid_uuid_manifest(const fs::Path& path) {
    return read_log_manifest(kRidUuidManifest, path);
}

}  // namespace orvanel::index

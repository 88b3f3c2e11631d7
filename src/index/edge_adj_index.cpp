// Edge-adjacency log appends, manifest writes and the trusted open with replay.
#include "index/edge_adj_index.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/data_folder_names.h"
#include "index/index_file.h"
#include "page/buckets.h"

namespace orvanel::index {

// Stores edges as a log of fixed-length records plus a manifest, and gets the live and pending
// edges back by replaying that log from its start. Appends go straight to the log and are counted
// until a manifest write records the log's length and WAL position. An open runs the other way:
// replay checks the manifest, decodes the records and compares the result with the manifest, and
// trust then sets where appends continue. Between a replay and its trust no append should run,
// since the log's position is not yet installed.
EdgeAdjPersistence::EdgeAdjPersistence(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages)
    : log_(kEdgeAdjManifest, "edge_adj ", indexes_dir / data_folder::kEdgeAdjManifestFile, std::move(pages),
           page::kEdgeAdjLogBucket) {}

Result<std::shared_ptr<EdgeAdjPersistence>> EdgeAdjPersistence::create(const fs::Path& indexes_dir,
                                                                       std::shared_ptr<page::PageManager> pages) {
    ORVANEL_TRY(fs::create_dirs(indexes_dir));
    return std::make_shared<EdgeAdjPersistence>(indexes_dir, std::move(pages));
}

Result<uint64_t> EdgeAdjPersistence::append(const EdgeAdjRecord& record) {
    const auto bytes = encode_edge_adj_record(record);
    return log_.append(bytes, 1, false);
}

Result<uint64_t> EdgeAdjPersistence::append_batch(std::span<const EdgeAdjRecord> records) {
    if (records.empty()) return log_.state().log_end;
    std::vector<uint8_t> bytes;
    bytes.reserve(records.size() * kEdgeAdjRecordLen);
    for (const auto& r : records) {
        const auto one = encode_edge_adj_record(r);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // The count is held at UINT32_MAX because a plain cast would wrap: 2^32 records would be
    // counted as 0.
    const auto n = static_cast<uint32_t>(std::min<size_t>(records.size(), UINT32_MAX));
    return log_.append(bytes, n, false);
}

bool EdgeAdjPersistence::needs_checkpoint() const {
    return log_.state().appends_since_manifest >= kEdgeAdjCheckpointAfter;
}

Result<LogManifest> EdgeAdjPersistence::write_manifest(uint64_t entry_count, const WalPositionSource& source) {
    // Without a threshold the log is expected to write in every successful call, so the optional
    // result is dereferenced untested.
    ORVANEL_ASSIGN(auto written, log_.write_manifest(source, entry_count));
    return *written;
}

Result<bool> EdgeAdjPersistence::maybe_group_commit(const std::function<uint64_t()>& entry_count,
                                                    const WalPositionSource& source, bool now) {
    // The log writes when more than `due` appends wait, so 4095 here means 4096 or more; no
    // threshold means write whatever waits.
    const auto due = now ? std::nullopt : std::optional<uint32_t>(kEdgeAdjCheckpointAfter - 1);
    ORVANEL_ASSIGN(auto written, log_.write_manifest(source, std::nullopt, due, entry_count));
    return written.has_value();
}

FastPathOutcome<EdgeAdjRecovered> EdgeAdjIndex::open(EdgeAdjPersistence& persistence, uint64_t wal_high_water,
                                                     const env::Environment& env) {
    auto outcome = replay(persistence, persistence.read_manifest(), wal_high_water, env);
    // Only a replay that passed every check moves the log's position; a refused one has already
    // reset the log.
    if (outcome.is_trusted()) trust(persistence, outcome.value());
    return outcome;
}

void EdgeAdjIndex::trust(EdgeAdjPersistence& persistence, const EdgeAdjRecovered& recovered) {
    persistence.log().trust(0, recovered.manifest.log_len);
}

FastPathOutcome<EdgeAdjRecovered> EdgeAdjIndex::replay(EdgeAdjPersistence& persistence,
                                                       const ManifestOnDisk<LogManifest>& manifest,
                                                       uint64_t wal_high_water, const env::Environment& env,
                                                       bool behind_ok) {
    IndexLog& log = persistence.log();
    // Every refusal goes through here, so the log is reset before the caller sees the reason.
    // Kinds other than Stale come out as Unavailable.
    auto refused = [&](Refusal r) {
        log.refuse();
        return r.kind == FastPathKind::Stale ? FastPathOutcome<EdgeAdjRecovered>::stale(std::move(r.reason))
                                             : FastPathOutcome<EdgeAdjRecovered>::unavailable(std::move(r.reason));
    };
    auto prepared = log.prepare_replay(manifest, wal_high_water, env, behind_ok);
    if (!prepared) return refused(std::move(prepared).error());
    const LogManifest& m = prepared->manifest;
    const std::span<const uint8_t> bytes = prepared->bytes;

    absl::flat_hash_map<uint64_t, EdgeAdjEntry> edges;
    absl::flat_hash_set<uint64_t> pending;
    // The entry count comes from disk, so the bytes present limit it: a count of 1000000 over 370
    // bytes reserves room for 10.
    edges.reserve(std::min<uint64_t>(m.entry_count, bytes.size() / kEdgeAdjRecordLen));
    size_t at = 0;
    while (bytes.size() - at >= kEdgeAdjRecordLen) {
        auto rec = decode_edge_adj_record(bytes.subspan(at));
        // A record that does not decode ends the loop without an error; `at` stays at the end of
        // the last good one for the length check below to judge.
        if (!rec) break;
        const uint64_t edge = rec->edge.raw();
        if (rec->op == EdgeAdjOp::Insert) {
            edges.insert_or_assign(edge, EdgeAdjEntry{rec->source, rec->target, rec->edge, rec->type_id});
        } else {
            edges.erase(edge);
        }
        // An edge is never in both sets: insert 7 then pending 7 leaves it pending only, and
        // pending 7 then insert 7 leaves it live only.
        if (rec->op == EdgeAdjOp::Pending) {
            pending.insert(edge);
        } else {
            pending.erase(edge);
        }
        at += kEdgeAdjRecordLen;
    }
    if (auto short_replay = log.check_replay_length(at, m.log_len)) return refused(std::move(*short_replay));
    // Only a shortfall is refused. More edges than the count can be right, since the count may be
    // read before the log length is taken.
    if (edges.size() < m.entry_count) {
        return refused(Refusal{FastPathKind::Unavailable, "edge_adj replay recovered " + std::to_string(edges.size()) +
                                                              " of " + std::to_string(m.entry_count) +
                                                              " entries (log inconsistent with manifest)"});
    }
    EdgeAdjRecovered out;
    out.manifest = m;
    out.log_end = at;
    out.edges.reserve(edges.size());
    for (auto& [rid, e] : edges) out.edges.push_back(e);
    out.pending.reserve(pending.size());
    for (uint64_t edge : pending) out.pending.emplace_back(edge);
    return FastPathOutcome<EdgeAdjRecovered>::trusted(std::move(out));
}

Result<LogManifest> read_edge_adj_manifest(const fs::Path& path) {
    return read_log_manifest(kEdgeAdjManifest, path);
}

}  // namespace orvanel::index

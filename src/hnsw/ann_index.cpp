// AnnIndex construction, node-log attach and open, the indexing step, the refill of missing
// vectors and the compaction start.
#include "hnsw/ann_index.h"

#include <cmath>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/file.h"
#include "hnsw/manifest.h"
#include "hnsw/node_record.h"

namespace orvanel::hnsw {

std::optional<std::vector<float>> vector_from_body(std::span<const uint8_t> body, uint16_t dims) {
    if (body.size() % 4 != 0 || body.size() / 4 != dims) return std::nullopt;
    std::vector<float> values(dims);
    for (size_t i = 0; i < dims; ++i) {
        values[i] = get_f32(body, 4 * i);
        if (!std::isfinite(values[i])) return std::nullopt;  // it would score NaN against everything
    }
    return values;
}

AnnIndex::AnnIndex(std::shared_ptr<Hnsw> hnsw, std::shared_ptr<HnswCompactor> compactor, uint16_t dims,
                   DistanceMetric metric)
    : hnsw_(std::move(hnsw)), compactor_(std::move(compactor)), dims_(dims), metric_(metric) {}

AnnIndex::~AnnIndex() {
    stop_compaction();
}

void AnnIndex::stop_compaction() {
    std::optional<CompactionHandle> task;
    {
        Lock lock(compaction_mu_);
        task = std::move(compaction_);
    }
}

std::shared_ptr<PagedNodeLog> AnnIndex::node_log() const {
    Lock lock(log_mu_);
    return node_log_;
}

bool AnnIndex::compaction_running() const {
    Lock lock(compaction_mu_);
    return compaction_ && compaction_->task.active();
}

std::optional<rt::Clock::time_point> AnnIndex::next_compaction_due() const {
    Lock lock(compaction_mu_);
    if (!compaction_) return std::nullopt;
    return compaction_->task.next_due();
}

void AnnIndex::put_log(std::shared_ptr<PagedNodeLog> log) {
    hnsw_->attach_persistence(log);
    std::shared_ptr<PagedNodeLog> previous;
    Lock lock(log_mu_);
    previous = std::exchange(node_log_, std::move(log));
}

Status AnnIndex::attach_persistence(std::shared_ptr<page::PageManager> pages, const fs::Path& folder, AttachMode mode) {
    ORVANEL_ASSIGN(auto log, PagedNodeLog::create(pages, folder));
    if (mode == AttachMode::AfterExisting) log->append_after_existing();
    put_log(log);
    if (!fs::path_exists(log->manifest_path())) (void)hnsw_->flush_manifest();
    return {};
}

namespace {

PersistenceOutcome refused(std::string reason) {
    PersistenceOutcome out;
    out.reason = std::move(reason);
    return out;
}

}  // namespace

PersistenceOutcome AnnIndex::open_persistence(std::shared_ptr<page::PageManager> pages, const fs::Path& folder,
                                              const LiveHeader& live) {
    Lock no_rewrite(rewrite_mu_);
    auto log = PagedNodeLog::create(pages, folder);
    if (!log) return refused("open persistence: " + log.error().display());
    // A manifest that is lost or damaged bounds nothing: the log is read up to its last whole
    // record (each is checksummed), and only a log that gives no node leaves the vectors to the
    // record bodies, which do not hold every one.
    std::optional<std::string> unreadable;
    HnswManifest manifest;
    if (!fs::path_exists((*log)->manifest_path())) {
        unreadable = "no manifest on disk";
    } else if (auto bytes = fs::read_file((*log)->manifest_path()); !bytes) {
        unreadable = "manifest decode failed: " + bytes.error().display();
    } else if (auto decoded = decode_hnsw_manifest(*bytes); !decoded) {
        unreadable = "manifest decode failed: " + decoded.error().display();
    } else {
        manifest = std::move(*decoded);
    }
    if (!unreadable && manifest.schema_ver != kHnswSchemaVer) {
        return refused("schema_ver mismatch: manifest=" + std::to_string(manifest.schema_ver) +
                       " expected=" + std::to_string(kHnswSchemaVer));
    }

    // The log is read to its last whole record, up to the manifest's end or its last sync mark,
    // whichever is later: a manifest older than the log, or none, costs nothing. Past both lie
    // only records no sync vouched for: appends a kill left unsynced, or those of writes refused
    // after a lost append, which must not come back. A bucket shorter than that end (cut, an
    // older copy) gives what it holds whole.
    const bool bounded = !unreadable && manifest.last_wal_lsn != 0 && manifest.node_count != 0;
    auto read = replay_node_log(*pages, page::kHnswNodeLogBucket,
                                bounded ? std::optional<uint64_t>(manifest.last_wal_lsn) : std::nullopt);
    if (!read) {
        if (unreadable) return refused(*unreadable);
        return refused("node-log replay failed: " + read.error().display());
    }
    NodeLogReplay replay = std::move(*read);
    if (replay.nodes.empty()) {
        if (unreadable) return refused(*unreadable);
        if (bounded) {
            return refused("node-log replay recovered 0 usable records (stopped at offset " +
                           std::to_string(replay.consumed) + " of " + std::to_string(manifest.last_wal_lsn) +
                           "); rebuilding");
        }
    }
    // Nothing said how far the log goes, or the log holds less than its manifest vouched for.
    bool degraded = bounded ? replay.consumed < manifest.last_wal_lsn || replay.nodes.size() < manifest.node_count ||
                                  replay.skipped > 0
                            : !replay.nodes.empty();

    const bool replayed = !replay.nodes.empty();
    // Appends go over whatever lies past what was taken: a later mark must not vouch for it.
    pages->bump_append_cursor(page::kHnswNodeLogBucket, replay.consumed);
    // A node whose last record carries no vector was withdrawn: restore_nodes leaves it out, and
    // relinks the nodes that listed it.
    size_t found = replay.nodes.size();
    // The loading step below may append (the nodes inserted since the open are linked again):
    // those appends go to this log, attached first.
    put_log(*log);
    // The first node of the highest level becomes the entry point: put the manifest's entry
    // node first so the restored graph searches as the saved one did.
    for (size_t i = 0; !unreadable && i < replay.nodes.size(); ++i) {
        if (replay.nodes[i].id == manifest.entry_id && replay.nodes[i].level == manifest.entry_level) {
            std::swap(replay.nodes[0], replay.nodes[i]);
            break;
        }
    }
    // A delete writes nothing to the log, and log pages written after the last manifest may be
    // lost: the record store decides which replayed nodes are still wanted.
    const Hnsw::RestoreCounts counts =
        replay.nodes.empty() ? Hnsw::RestoreCounts{} : hnsw_->restore_nodes(std::move(replay.nodes), live);
    found -= counts.not_live + counts.withdrawn;
    if (counts.refused > 0) degraded = true;
    if (replayed || replay.consumed > 0) {
        // Records this process appended since an earlier attach (through the log attached then,
        // whose appends have all ended once this one is attached) lie before the append position:
        // the log goes up to it, so the next manifest covers them.
        (*log)->set_replayed(std::max(replay.consumed, pages->append_cursor(page::kHnswNodeLogBucket)));
    }

    PersistenceOutcome out;
    out.restored = true;
    out.node_count = found - counts.refused;
    out.degraded = degraded;
    out.reason = unreadable ? *unreadable + "; node log read to its last whole record degraded=true"
                            : "manifest node_count=" + std::to_string(manifest.node_count) +
                                  " last_wal_lsn=" + std::to_string(manifest.last_wal_lsn) +
                                  " schema_ver=" + std::to_string(manifest.schema_ver) +
                                  " degraded=" + (degraded ? "true" : "false");
    return out;
}

bool AnnIndex::node_log_over(const NodeLogBound& bound) const {
    std::shared_ptr<PagedNodeLog> log = node_log();
    if (!log || log->holds_unreplayed()) return false;
    // A failed append leaves the log short of a node state until a rewrite writes it afresh.
    if (log->lost_append()) return bound.retry_mend || log->mend_due();
    const Hnsw& g = *hnsw_;
    const uint64_t full_record = kNodeRecordFixed + 4 * uint64_t{g.dims()} + 1 + (4 + 8 * g.m0()) + (4 + 8 * g.m()) + 4;
    return log->end() > std::max(bound.floor_bytes, bound.factor * g.len() * full_record);
}

Result<bool> AnnIndex::compact_node_log(const NodeLogBound& bound) {
    Lock turn(rewrite_mu_);
    if (!node_log_over(bound)) return false;
    std::shared_ptr<PagedNodeLog> log = node_log();
    auto rewrite_log = [&]() -> Status {
        uint64_t cut = 0;
        uint64_t losses = 0;
        std::vector<HnswNode> nodes = hnsw_->snapshot_nodes_at_cut([&] {
            cut = log->end();
            losses = log->losses();
        });
        ORVANEL_ASSIGN(PagedNodeLog::Rewrite rewrite, log->write_rewrite(nodes, cut, losses));
        nodes = {};
        Result<HnswManifest> installed = HnswManifest{};
        hnsw_->with_appends_held([&](uint64_t entry_id, uint8_t entry_level, uint64_t count) {
            installed = log->install_rewrite(rewrite, entry_id, entry_level, count);
        });
        if (!installed) return fail(installed.error());
        return {};
    };
    if (Status done = rewrite_log(); !done) {
        log->note_failed_rewrite();
        return fail(done.error());
    }
    return true;
}

Result<bool> AnnIndex::drop_unreadable_log() {
    if (auto log = node_log()) log->forget_unreplayed();
    return compact_node_log(NodeLogBound{0, 0});
}

Status AnnIndex::sync_node_log() {
    std::shared_ptr<PagedNodeLog> log = node_log();
    if (!log) return {};
    // Syncs of calls that run together share one write: the one that waited may be covered.
    if (log->covers(log->end())) return {};
    ORVANEL_TRY(hnsw_->flush_manifest());
    return {};
}

AppendMark AnnIndex::append_mark() const {
    AppendMark mark;
    mark.log = node_log();
    if (mark.log) mark.losses = mark.log->losses();
    return mark;
}

Status AnnIndex::appends_since(const AppendMark& mark) const {
    if (mark.log && mark.log->losses() > mark.losses) return fail(*mark.log->last_loss());
    std::shared_ptr<PagedNodeLog> now = node_log();
    if (now && now != mark.log && now->losses() > 0) return fail(*now->last_loss());
    return {};
}

bool AnnIndex::index_vector_blob(uint64_t id, const RecordHeader& header, std::span<const uint8_t> body) {
    auto values = vector_from_body(body, dims_);
    if (!values) return false;
    hnsw_->insert(id, header, std::move(*values));
    return true;
}

bool AnnIndex::refill_vector_blob(uint64_t id, std::span<const uint8_t> body, const LiveHeader& live) {
    auto values = vector_from_body(body, dims_);
    return values && hnsw_->insert_live(id, std::move(*values), live);
}

size_t AnnIndex::insert_missing(std::span<const VectorBlobRecord> live_blobs, const LiveHeader& live) {
    size_t inserted = 0;
    for (const VectorBlobRecord& blob : live_blobs) {
        if (hnsw_->contains(blob.id)) continue;
        const bool done =
            live ? refill_vector_blob(blob.id, blob.body, live) : index_vector_blob(blob.id, blob.header, blob.body);
        if (done) ++inserted;
    }
    return inserted;
}

bool AnnIndex::start_compaction(rt::Runtime& runtime, std::optional<rt::Duration> interval) {
    Lock lock(compaction_mu_);
    if (compaction_) return false;
    if (!interval || *interval <= rt::Duration::zero() || runtime.is_shutting_down()) return false;
    compaction_.emplace(spawn_compaction_task(runtime, compactor_, *interval));
    return true;
}

bool AnnIndex::start_compaction(rt::Runtime& runtime, const env::Environment& env) {
    std::optional<uint64_t> secs = compaction_interval_from_env(env);
    std::optional<rt::Duration> interval;
    if (secs) {
        // Beyond what a steady-clock duration holds the task would never run anyway.
        uint64_t cap = std::chrono::duration_cast<std::chrono::seconds>(rt::Duration::max()).count() / 2;
        interval = std::chrono::seconds(std::min(*secs, cap));
    }
    return start_compaction(runtime, interval);
}

std::shared_ptr<AnnIndex> build_ann_index(uint16_t dims, std::optional<fs::Path> index_folder, HnswCodecKind codec) {
    HnswParams p;
    if (codec == HnswCodecKind::RaBitQ) p.codec = RaBitQCodec{std::vector<float>(dims, 0.0f), 1.0f};
    p.m = 16;
    p.ef_construction = 64;
    p.ef_search = 32;
    p.seed = kEngineSeed;
    p.dims = dims;
    p.metric = kMetricCosine;
    auto hnsw = std::make_shared<Hnsw>(p);
    RebuildParams rp;
    rp.dims = dims;
    auto compactor = std::make_shared<HnswCompactor>(std::move(index_folder), hnsw, rp);
    return std::make_shared<AnnIndex>(hnsw, compactor, dims, kMetricCosine);
}

}  // namespace orvanel::hnsw

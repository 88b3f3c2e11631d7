// The vector index's restore at open.
#include "engine/file/recovery/vector_recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/log_bounds.h"
#include "index/index_file.h"
#include "page/buckets.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

hnsw::LiveHeader live_record_header(const Database& db) {
    return [records = db.records](uint64_t id) -> std::optional<RecordHeader> {
        auto entry = records->record_index().find(id);
        if (!entry || !entry->live()) return std::nullopt;
        return entry->header;
    };
}

hnsw::PersistenceOutcome restore_vector_nodes(Database& db) {
    return db.ann->open_persistence(db.records->page_manager(), db.layout.indexes, live_record_header(db));
}

bool vector_index_short(uint64_t live_vectorblobs, uint64_t nodes) {
    return live_vectorblobs > nodes + std::max<uint64_t>(256, live_vectorblobs / 8);
}

uint64_t insert_missing_vectors(Database& db) {
    const auto& graph = *db.ann->hnsw();
    // The restore gave every replayed node its record's header (a node log may have lost a
    // re-timing); the header copies here may be older than a write made since, so the graph
    // asks the record store again as it inserts.
    const hnsw::LiveHeader live = live_record_header(db);
    std::vector<RecordHeader> missing;
    for (const RecordHeader& h : db.records->iter_live()) {
        if (h.kind == RecordKind::VectorBlob && !graph.contains(h.rid.raw())) missing.push_back(h);
    }
    uint64_t inserted = 0;
    for (const RecordHeader& h : missing) {
        auto read = db.records->read(h.rid);
        if (!read || !*read) continue;
        auto body = wire::stored_client_body((*read)->body);
        const hnsw::VectorBlobRecord blob{
            .id = h.rid.raw(), .header = h, .body = body ? *body : std::span<const uint8_t>((*read)->body)};
        inserted += db.ann->insert_missing(std::span(&blob, 1), live);
        keep_vector_node_log_bounded(*db.ann, db.name);
    }
    return inserted;
}

VectorRestore open_vector_index(Database& db, const EngineSettings& settings, const env::Environment& env,
                                rt::Runtime* runtime) {
    if (settings.hnsw_codec == HnswCodecKind::RaBitQ) {
        log::info(kHnswTarget, "HNSW vector codec selected from ORVANEL_HNSW_CODEC",
                  {{"codec", hnsw_codec_kind_name(settings.hnsw_codec)}, {"db", db.name}});
    }
    db.ann = hnsw::build_ann_index(db.vector_dims, db.layout.indexes, settings.hnsw_codec);
    // Without a runtime no compaction runs: the caller decides where periodic work lives.
    if (runtime) db.ann->start_compaction(*runtime, env);

    VectorRestore r;
    const bool rebuild = settings.hnsw_rebuild_on_open;
    const auto& pages = db.records->page_manager();
    const uint64_t node_log_bytes = pages->bucket_len(page::kHnswNodeLogBucket);
    bool large = false;
    std::string reason;
    if (!settings.hnsw_recover_on_open && !rebuild && node_log_bytes > settings.structural_rebuild_max_bytes_on_open) {
        large = true;
        reason =
            "large node-log: HNSW recovery deferred to background (node_log_bytes=" + std::to_string(node_log_bytes) +
            ")";
    } else {
        auto outcome = restore_vector_nodes(db);
        r.restored = outcome.restored;
        r.degraded = outcome.restored && outcome.degraded;
        reason = outcome.reason;
        if (outcome.restored && outcome.node_count > 0) {
            r.fast = true;
            log::info(kEngineTarget, "HNSW fast-path: recovered from manifest/node-log, skipping VectorBlob rebuild",
                      {{"db", db.name}, {"node_count", outcome.node_count}, {"reason", reason}});
            db.recovery.hnsw_missing_inserted = insert_missing_vectors(db);
            // A log that an unclean end left past its bound (none may be missing) is rewritten
            // before the database serves: nothing else would until the next vector write.
            keep_vector_node_log_bounded(*db.ann, db.name);
        }
    }
    if (!r.fast) {
        log::warn(kEngineTarget,
                  rebuild ? "HNSW fast-path unavailable: foreground VectorBlob rebuild requested"
                          : "HNSW fast-path unavailable: deferring recovery/VectorBlob rebuild so structural graph can "
                            "open now",
                  {{"db", db.name}, {"reason", reason}});
        // Appends go after the log the bucket holds: a deferred recovery may still replay it.
        if (!r.restored) {
            if (auto attached = db.ann->attach_persistence(pages, db.layout.indexes, hnsw::AttachMode::AfterExisting);
                !attached) {
                log::warn(kEngineTarget, "could not attach HNSW persistence; next boot will rebuild too",
                          {{"db", db.name}, {"error", attached.error().display()}});
            } else if (!large) {
                // The open could not use the log, and the deferred job could not either: the
                // refill starts from an empty log.
                if (auto dropped = db.ann->drop_unreadable_log(); !dropped) {
                    log::warn(kEngineTarget, "could not compact the HNSW node log; it is replayed as it stands",
                              {{"error", dropped.error().display()}, {"db", db.name}});
                }
            }
        }
    }
    r.foreground = rebuild && !r.fast;
    r.deferred = large ? true : (rebuild || r.fast) ? false : settings.hnsw_background_rebuild_enabled;
    db.recovery.hnsw_fast = r.fast;
    db.recovery.hnsw_foreground = r.foreground;
    db.recovery.hnsw_deferred = r.deferred;
    return r;
}

void settle_refilled_node_log(Database& db) {
    if (auto log = db.ann->node_log()) log->forget_unreplayed();
    db.drop_state.run_unless_dropped([&] { compact_vector_node_log(db, hnsw::kNodeLogBoundClose); });
}

void settle_vector_index(Database& db, const VectorRestore& restore) {
    if (restore.foreground) settle_refilled_node_log(db);
    bool incomplete = false;
    if (restore.fast) {
        const uint64_t nodes = db.ann->hnsw()->len();
        const uint64_t blobs = db.counts->get(to_byte(RecordKind::VectorBlob));
        incomplete = vector_index_short(blobs, nodes);
        if (incomplete) {
            log::warn(kEngineTarget,
                      "HNSW index incomplete vs durable VectorBlobs \u2014 flagging degraded so the daemon refills the "
                      "graph from existing vectors (no re-embed)",
                      {{"db", db.name}, {"hnsw_nodes", nodes}, {"live_vectorblobs", blobs}});
        }
    }
    db.deferred.hnsw_rebuild_pending = restore.deferred || restore.degraded || incomplete;
}

}  // namespace orvanel::engine

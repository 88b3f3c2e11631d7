// The database open sequence.
#include "engine/file/open.h"

#include "core/clock.h"
#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/db_manifest.h"
#include "engine/file/recovery/index_positions.h"
#include "engine/file/recovery/live_tally.h"
#include "engine/file/recovery/recovery.h"
#include "engine/file/recovery/vector_recovery.h"
#include "engine/file/settings.h"
#include "engine/file/upkeep/index_logs.h"
#include "store/high_water.h"
#include "store/open.h"

namespace orvanel::engine {

namespace {

// Posts work on the runtime's blocking lane that runs only while the database is still held
// and not dropped: it writes into the database's folder.
rt::Scheduler gated_blocking_lane(const std::shared_ptr<Database>& db, rt::Runtime& runtime) {
    std::weak_ptr<Database> weak = db;
    return [weak, post = runtime.scheduler(rt::Lane::Blocking)](rt::Task task) {
        return post([weak, task = std::move(task)]() mutable {
            if (auto held = weak.lock()) held->drop_state.run_unless_dropped(task);
        });
    };
}

}  // namespace

DatabaseOpenOptions database_open_options(const EngineOptions& engine, std::string_view name,
                                          const OpenContext& context) {
    return DatabaseOpenOptions{.data_dir = engine.data_dir,
                               .name = std::string(name),
                               .node_id = engine.node_id,
                               .vector_dims = engine.vector_dims,
                               .page_cache_bytes = engine.page_cache_bytes,
                               .read_view_delta_capacity = engine.read_view_delta_capacity,
                               .context = context};
}

Result<std::shared_ptr<Database>> open_database(const DatabaseOpenOptions& options) {
    const std::string_view name = options.name;
    const OpenContext& context = options.context;
    const env::Environment& env = context.env ? *context.env : env::process();
    const EngineSettings settings = EngineSettings::from_env(env);

    ORVANEL_TRY(page::validate_database_name(name));
    auto db = std::make_shared<Database>();
    db->name = std::string(name);
    db->vector_dims = options.vector_dims;
    db->layout = page::database_layout(options.data_dir / options.name);
    const page::DatabaseLayout& layout = db->layout;
    for (const fs::Path* dir : {&layout.root, &layout.paged_records, &layout.wal, &layout.episodes, &layout.indexes}) {
        ORVANEL_TRY(fs::create_dirs(*dir));
    }

    // The manifest's values are checked for form and not kept.
    ORVANEL_TRY(ensure_db_manifest(layout.manifest, options.node_id, unix_micros_now()));

    store::RecordStoreOptions store_options;
    store_options.db = db->name;
    if (context.runtime) store_options.scheduler = gated_blocking_lane(db, *context.runtime);
    // The task runs only while the database is held and not dropped (gated_blocking_lane).
    store_options.after_checkpoint = [weak = std::weak_ptr<Database>(db)] {
        if (auto held = weak.lock()) commit_index_logs(*held, true);
    };
    // Read once, before the store's replay may cut a torn tail: a log that lost what an index
    // file vouches for is refused as it is.
    const IndexManifests manifests = IndexManifests::read(*db);
    ORVANEL_TRY(check_index_positions(*db, manifests));
    ORVANEL_ASSIGN(auto opened, store::open_record_store(layout.wal, layout.paged_records, options.page_cache_bytes,
                                                         std::move(store_options)));
    db->records = std::move(opened.store);
    db->deferred.record_checkpoint_deferred = opened.refresh_pending;

    db->wal_high_water_at_open = store::wal_high_water(layout.wal).value_or(0);

    // One pass over the records found: their count per kind (what the counters are set to when
    // their snapshot cannot be trusted), and the time bounds that writes widen from here on.
    LiveTally live;
    {
        const auto view = db->records->record_index().read();
        for (const auto& [id, entry] : view.map()) {
            if (!entry.live()) continue;
            live.add(entry.header);
            db->record_times.note(entry.header);
        }
    }

    ORVANEL_ASSIGN(db->episodes, episode::EpisodeStore::open_episode_journal(layout.episodes));
    ORVANEL_ASSIGN(const index::EndpointLog::Opened endpoints, open_endpoint_log(*db));

    const VectorRestore vectors = open_vector_index(*db, settings, env, context.runtime);

    db->read_view = std::make_unique<graph::ReadView>(options.read_view_delta_capacity,
                                                      layout.indexes / data_folder::kReadViewFolder, db->name);
    db->node_states = std::make_unique<coord::NodeStateRollup>(kNodeStateCapacity);
    db->counts = std::make_unique<index::CountStore>();

    ORVANEL_TRY(recover_indexes(*db, RecoveryInput{.settings = settings,
                                                   .env = env,
                                                   .wal_high_water = db->wal_high_water_at_open,
                                                   .live = live,
                                                   .hnsw_foreground = vectors.foreground,
                                                   .endpoints = endpoints,
                                                   .manifests = manifests}));
    settle_vector_index(*db, vectors);
    if (context.runtime) {
        // A delta at its capacity is folded off the writer's thread. The task runs only while
        // the database is held, so the raw pointer is valid whenever it is used.
        db->read_view->set_fold_hook([post = gated_blocking_lane(db, *context.runtime), view = db->read_view.get()] {
            post([view] { (void)view->fold_at_capacity(); });
        });
    }

    {
        Lock lock(db->tx.mu);
        db->tx.ended_writes = provisional_start(unix_micros_now());
    }
    // Intent ids continue past those the journal's episodes already carry.
    db->intents = std::make_unique<episode::IntentRegistry>(db->episodes->next_intent_id());
    return db;
}

}  // namespace orvanel::engine

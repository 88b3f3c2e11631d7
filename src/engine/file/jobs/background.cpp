// The background-thread starters and the record checkpoint job.
#include "engine/file/jobs/background.h"

#include <string>
#include <utility>

#include "core/clock.h"
#include "core/engine_env.h"
#include "core/log.h"
#include "engine/file/jobs/hnsw_rebuild.h"
#include "engine/file/jobs/maintenance.h"
#include "engine/file/jobs/structural_repair.h"
#include "engine/file/log_target.h"

namespace orvanel::engine {

// Starts a database's detached threads and holds the body of the one-pass record checkpoint. The
// boot path runs the four starters in turn, a created database gets index maintenance alone, and
// the starters here hand a closure to spawn_job, which names the thread and logs the result. A
// thread that cannot start is logged and the open goes on. The one-pass jobs own the database
// through a shared_ptr, while the maintenance loop holds it weakly.
JobEnv JobEnv::from(const OpenContext& context) {
    const env::Environment& env = context.env ? *context.env : env::process();
    return JobEnv{.settings = EngineSettings::for_jobs(env), .process = context.env == nullptr};
}

uint64_t JobEnv::fold_threshold() const {
    // On the process environment the value is read again at each call, so a maintenance tick sees
    // a change; an injected one answers from the copy taken in from().
    return process ? edge_delta_fold_entries(env::process()) : settings.edge_delta_fold_entries;
}

void start_boot_background_threads(const std::shared_ptr<Database>& db, const OpenContext& context) {
    const JobEnv env = JobEnv::from(context);
    spawn_record_checkpoint(db);
    spawn_structural_repair(db, env.settings);
    spawn_hnsw_rebuild(db, env);
    spawn_index_maintenance(db, env);
}

void start_created_database_threads(const std::shared_ptr<Database>& db, const OpenContext& context) {
    spawn_index_maintenance(db, JobEnv::from(context));
}

bool spawn_job(std::string_view prefix, const Database& db, rt::ThreadBody body, std::string_view failure) {
    std::string name = std::string(prefix) + db.name;
    // The name is moved into the new thread below, so the log lines need a copy of their own.
    const std::string full = name;
    if (auto started = rt::spawn_named_thread(std::move(name), std::move(body)); !started) {
        log::warn(kEngineTarget, failure, {{"error", started.error().display()}, {"db", db.name}, {"thread", full}});
        return false;
    }
    log::debug(kEngineTarget, "background thread started", {{"db", db.name}, {"thread", full}});
    return true;
}

void spawn_record_checkpoint(std::shared_ptr<Database> db) {
    if (!db->deferred.record_checkpoint_deferred) return;
    // The closure moves db away, so spawn_job gets a reference taken beforehand. It still reads
    // the name after the thread may have ended, so the caller must keep its own shared_ptr until
    // this returns.
    const Database& ref = *db;
    spawn_job(
        kRecordCheckpointThread, ref, [db = std::move(db)] { record_checkpoint_job(*db); },
        "could not spawn deferred primary record-index checkpoint; next boot may replay WAL tail");
}

void spawn_hnsw_rebuild(std::shared_ptr<Database> db, const JobEnv& env) {
    if (!db->deferred.hnsw_rebuild_pending) return;
    Database& ref = *db;
    // Set before the thread exists: set afterwards, it could overwrite the clear of a job that had
    // already finished, and the flag would stay true for good.
    ref.hnsw_rebuild_running.store(true);
    const bool started = spawn_job(
        kHnswRebuildThread, ref,
        [db = std::move(db), settings = env.settings] {
            // Cleared however the job ends: one ended by an exception is logged and gone.
            struct Ended {
                Database& db;
                ~Ended() { db.hnsw_rebuild_running.store(false); }
            } ended{*db};
            hnsw_rebuild_job(*db, settings);
        },
        "could not spawn deferred HNSW rebuild; semantic search remains unavailable until vectors are "
        "reattached");
    // With no thread the body never ran, so its Ended guard cannot clear the flag.
    if (!started) ref.hnsw_rebuild_running.store(false);
}

void spawn_index_maintenance(const std::shared_ptr<Database>& db, const JobEnv& env) {
    // The period is fixed here for the thread's life, unlike the fold threshold, and 0 means no
    // thread is started.
    const uint64_t period = env.process ? index_maintenance_secs(env::process()) : env.settings.index_maintenance_secs;
    if (period == 0) return;
    spawn_job(
        kIndexMaintenanceThread, *db,
        [weak = std::weak_ptr<Database>(db), period, env] { index_maintenance_loop(weak, period, env); },
        "could not spawn periodic index maintenance; in-memory indexes will grow until restart");
}

void record_checkpoint_job(Database& db) {
    // The job runs, and logs, inside the hold: the engine's end, which waits for the hold, comes
    // after every line of it (and so does whatever the stop logs next), or the job does nothing.
    (void)db.drop_state.run_unless_dropped([&] {
        const auto start = MonoClock::now();
        log::warn(kEngineTarget, "deferred primary record-index checkpoint started; UI/API were already ready",
                  {{"db", db.name}, {"thread", rt::current_thread_name()}});
        const Status done = db.records->checkpoint();
        const uint64_t ms = elapsed_ms(start);
        if (done) {
            log::info(kEngineTarget, "deferred primary record-index checkpoint completed",
                      {{"db", db.name}, {"elapsed_ms", ms}});
        } else {
            log::warn(kEngineTarget,
                      "deferred primary record-index checkpoint failed; next boot will replay WAL tail again",
                      {{"error", done.error().display()}, {"db", db.name}, {"elapsed_ms", ms}});
        }
    });
}

}  // namespace orvanel::engine

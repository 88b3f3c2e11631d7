// Each database's background threads: started by the boot for every opened database (record
// checkpoint, structural repair, HNSW rebuild, index maintenance, in that order, each only
// when its condition holds) and by CreateDatabase (index maintenance only). The threads are
// named by a prefix and the database name, run on 2 MiB stacks, are detached and never joined.
// A job that holds the database writes its files only through its DropState, so a dropped
// database, or one whose engine has ended, gets no file from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/file/database.h"
#include "engine/file/open.h"
#include "engine/file/settings.h"
#include "rt/thread.h"

namespace orvanel::engine {

inline constexpr std::string_view kRecordCheckpointThread = "tavix-record-checkpoint-";
inline constexpr std::string_view kStructuralRepairThread = "tavix-structural-rebuild-";
inline constexpr std::string_view kHnswRebuildThread = "tavix-hnsw-rebuild-";
inline constexpr std::string_view kIndexMaintenanceThread = "tavix-index-maintenance-";

// What a job reads of the environment. The threads outlive the engine, so an injected
// environment (tests) is read once at the start; on the process environment the values that
// are re-read while a job runs are read from it.
struct JobEnv {
    EngineSettings settings;
    bool process = true;

    static JobEnv from(const OpenContext& context);
    // ORVANEL_EDGE_DELTA_FOLD_ENTRIES as of now.
    uint64_t fold_threshold() const;
};

void start_boot_background_threads(const std::shared_ptr<Database>& db, const OpenContext& context);
void start_created_database_threads(const std::shared_ptr<Database>& db, const OpenContext& context);

// Starts the thread `prefix` + database name running `body`. On failure logs `failure` at WARN
// with `error`, `db` and the full thread name, and answers false.
bool spawn_job(std::string_view prefix, const Database& db, rt::ThreadBody body, std::string_view failure);

// The single starters, each checking its own condition.
void spawn_record_checkpoint(std::shared_ptr<Database> db);
void spawn_hnsw_rebuild(std::shared_ptr<Database> db, const JobEnv& env);
void spawn_index_maintenance(const std::shared_ptr<Database>& db, const JobEnv& env);

// The record checkpoint thread's one pass: the record store's checkpoint, logged.
void record_checkpoint_job(Database& db);

}  // namespace orvanel::engine

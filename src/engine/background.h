// Where each database's background threads are started: by the boot for every opened database
// and by CreateDatabase for the one it makes. Each starter decides for itself from the
// database's flags and the settings of that moment whether its thread runs.
#pragma once

#include <memory>

#include "engine/database.h"
#include "engine/open.h"

namespace orvanel::engine {

// The boot's four, in this order: record checkpoint, structural repair, HNSW rebuild, index
// maintenance. Called after the open and before the database is registered.
void start_boot_background_threads(const std::shared_ptr<Database>& db, const OpenContext& context);

// CreateDatabase's one: index maintenance.
void start_created_database_threads(const std::shared_ptr<Database>& db, const OpenContext& context);

// The single starters. Not started yet: each is a spawn point that the background jobs fill.
void start_record_checkpoint_thread(const std::shared_ptr<Database>& db, const OpenContext& context);
void start_structural_repair_thread(const std::shared_ptr<Database>& db, const OpenContext& context);
void start_hnsw_rebuild_thread(const std::shared_ptr<Database>& db, const OpenContext& context);
void start_index_maintenance_thread(const std::shared_ptr<Database>& db, const OpenContext& context);

}  // namespace orvanel::engine

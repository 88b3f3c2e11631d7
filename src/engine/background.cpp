// The background-thread starters of the boot and of CreateDatabase.
#include "engine/background.h"

namespace orvanel::engine {

void start_boot_background_threads(const std::shared_ptr<Database>& db, const OpenContext& context) {
    start_record_checkpoint_thread(db, context);
    start_structural_repair_thread(db, context);
    start_hnsw_rebuild_thread(db, context);
    start_index_maintenance_thread(db, context);
}

void start_created_database_threads(const std::shared_ptr<Database>& db, const OpenContext& context) {
    start_index_maintenance_thread(db, context);
}

// Spawn points: the jobs that run here hold their own references to the database and write
// its files only through db->drop_state.run_unless_dropped.
void start_record_checkpoint_thread(const std::shared_ptr<Database>&, const OpenContext&) {}
void start_structural_repair_thread(const std::shared_ptr<Database>&, const OpenContext&) {}
void start_hnsw_rebuild_thread(const std::shared_ptr<Database>&, const OpenContext&) {}
void start_index_maintenance_thread(const std::shared_ptr<Database>&, const OpenContext&) {}

}  // namespace orvanel::engine

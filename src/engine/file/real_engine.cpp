// RealEngine's frame, its database and server-information bodies, and its end.
#include "engine/file/real_engine.h"

#include "engine/file/close.h"
#include "engine/file/jobs/background.h"
#include "page/database_layout.h"

namespace orvanel::engine {
namespace {

EngineError database_text_error(std::string_view name, std::string_view what) {
    return EngineError::codec("database `" + std::string(name) + "` " + std::string(what));
}

// Whether `folder` holds an audit day file: a database folder that the audit log also writes
// into (one named like the audit folder, made before that name was refused). A drop would
// delete those files with it.
bool holds_audit_files(const fs::Path& folder) {
    auto entries = fs::list_dir(folder);
    if (!entries) return false;
    for (const fs::DirEntry& entry : *entries)
        if (entry.name.starts_with(data_folder::kAuditFilePrefix) &&
            entry.name.ends_with(data_folder::kAuditFileSuffix))
            return true;
    return false;
}

}  // namespace

RealEngine::RealEngine(EngineOptions options, std::unique_ptr<DatabaseRegistry> registry, OpenContext context)
    : options_(std::move(options)), registry_(std::move(registry)), context_(context), started_(MonoClock::now()) {}

RealEngine::~RealEngine() {
    if (!stopped_.load()) (void)close_all_databases();
    // The jobs are detached and may hold a database past this point; what they would write now
    // could land after a later engine has opened the folder again, or once it is removed.
    end_databases();
}

Result<std::shared_ptr<Database>> RealEngine::default_database() const {
    if (auto db = registry_->find(options_.default_db)) return db;
    return fail(database_text_error(options_.default_db, "not open"));
}

Status RealEngine::flush_all_indexes() const {
    return engine::flush_all_indexes(*registry_);
}

Status RealEngine::close_all_databases() const {
    return engine::close_all_databases(*registry_);
}

std::vector<UnwrittenFile> RealEngine::close_for_stop() const {
    stopped_.store(true);
    return engine::close_for_stop(*registry_);
}

void RealEngine::end_databases() const {
    engine::end_all_databases(*registry_);
}

Status RealEngine::ping() {
    return {};
}

Result<ServerInfo> RealEngine::get_server_info() {
    return server_info(kRealEngineName, started_);
}

Result<std::vector<std::string>> RealEngine::list_databases() {
    return registry_->names();
}

Status RealEngine::create_database(std::string_view name) {
    ORVANEL_TRY(page::validate_database_name(name));
    ORVANEL_TRY(page::refuse_reserved_database_name(name));
    // Held across the open: a second create of the name waits here and then finds it taken,
    // so no two open databases ever share a folder.
    auto hold = name_locks_.lock(name);
    if (registry_->find(name)) return fail(database_text_error(name, "already exists"));
    ORVANEL_ASSIGN(std::shared_ptr<Database> db, open_database(database_open_options(options_, name, context_)));
    start_created_database_threads(db, context_);
    registry_->insert(std::string(name), std::move(db));
    return {};
}

Status RealEngine::drop_database(std::string_view name) {
    // Held until the folder is gone, so a create of the name starts from an empty folder.
    auto hold = name_locks_.lock(name);
    if (std::shared_ptr<Database> found = registry_->find(name); found && holds_audit_files(found->layout.root))
        return fail(database_text_error(name,
                                        "shares its folder with the audit log's files; move them out, then "
                                        "drop it from a server started without --audit"));
    std::shared_ptr<Database> db = registry_->remove(name);
    if (!db) return fail(database_text_error(name, "not found"));
    // The compaction task writes its marker into the indexes folder: no pass starts from here.
    if (db->ann) db->ann->stop_compaction();
    Status closed = close_database(*db);
    // From here on no holder writes index files by path: a background job or operation that
    // still holds the database must not write into a removed folder, nor into the folder of a
    // later database of this name. Marked even when the close failed, for the same reason.
    db->drop_state.mark_dropped();
    if (!closed) return closed;
    const fs::Path folder = db->layout.root;
    db.reset();
    if (!fs::path_exists(folder)) return {};
    // Out of the way in one step before the deletion: a crash or a failure while files go
    // leaves a folder that no boot opens as a database (the next boot removes it) and a name
    // free for a create, never a half-deleted database under the name.
    const fs::Path doomed = page::dropped_folder(folder);
    if (fs::path_exists(doomed)) ORVANEL_TRY(fs::remove_tree(doomed));
    ORVANEL_TRY(fs::rename_path(folder, doomed));
    ORVANEL_TRY(fs::sync_dir(folder.parent_path()));
    return fs::remove_tree(doomed);
}

}  // namespace orvanel::engine

// The boot: the data folder's databases opened one after another into the registry, the
// default database last.
#include <filesystem>
#include <system_error>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "core/utf8.h"
#include "engine/file/jobs/background.h"
#include "engine/file/log_target.h"
#include "engine/file/real_engine.h"
#include "page/database_layout.h"

namespace orvanel::engine {
namespace {

// Whether a listed entry is one of our databases; anything else is passed over without a word.
bool is_database_folder(const fs::Path& data_dir, const fs::DirEntry& entry) {
    if (entry.type != fs::EntryType::Directory) return false;  // links to folders included
    if (!is_valid_utf8(entry.name)) return false;
    if (!page::validate_database_name(entry.name)) return false;
    // The manifest may be a link to a regular file; a folder of that name does not count.
    std::error_code ec;
    return std::filesystem::is_regular_file(page::database_layout(data_dir / entry.name).manifest, ec);
}

// A database that fails to open ends the start, named in the error with whatever its open named.
Result<std::shared_ptr<Database>> open_one(const EngineOptions& options, std::string_view name,
                                           const OpenContext& context) {
    ORVANEL_ASSIGN(std::shared_ptr<Database> db, located(open_database(database_open_options(options, name, context)),
                                                         "database `" + std::string(name) + "`"));
    start_boot_background_threads(db, context);
    return db;
}

}  // namespace

Result<std::shared_ptr<RealEngine>> open_database_registry(EngineOptions options, const OpenContext& context) {
    ORVANEL_TRY(fs::create_dirs(options.data_dir));
    auto registry = std::make_unique<DatabaseRegistry>();
    ORVANEL_ASSIGN(std::vector<fs::DirEntry> entries, fs::list_dir(options.data_dir));
    for (const fs::DirEntry& entry : entries) {
        // What a drop left when the process ended (or the deletion failed) before it was gone.
        if (entry.type == fs::EntryType::Directory && entry.name.starts_with(data_folder::kDroppedFolderPrefix)) {
            if (Status removed = fs::remove_tree(options.data_dir / entry.name); !removed)
                log::warn(kEngineTarget, "dropped database folder could not be removed",
                          {{"folder", entry.name}, {"error", removed.error().display()}});
            continue;
        }
        if (!is_database_folder(options.data_dir, entry)) continue;
        ORVANEL_ASSIGN(std::shared_ptr<Database> db, open_one(options, entry.name, context));
        registry->insert(entry.name, std::move(db));
    }
    if (!registry->find(options.default_db)) {
        ORVANEL_TRY(page::refuse_reserved_database_name(options.default_db));
        ORVANEL_ASSIGN(std::shared_ptr<Database> db, open_one(options, options.default_db, context));
        registry->insert(options.default_db, std::move(db));
    }
    return std::make_shared<RealEngine>(std::move(options), std::move(registry), context);
}

}  // namespace orvanel::engine

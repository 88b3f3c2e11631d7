// Shared set-up of the registry, close and engine tests: options over a temporary data folder
// and an environment of its own, so the process environment plays no part.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/file.h"
#include "engine/file/real_engine.h"
#include "support/temp_dir.h"

namespace orvanel::engine::test {

class EngineFixture {
public:
    EngineFixture() {
        options.data_dir = dir.path() / "data";
        options.page_cache_bytes = 4u << 20;
        options.read_view_delta_capacity = 1000;
    }
    ~EngineFixture() { fs::faults::clear(); }

    Result<std::shared_ptr<RealEngine>> boot() { return open_database_registry(options, context()); }
    std::shared_ptr<RealEngine> boot_ok() {
        auto engine = boot();
        if (!engine) throw std::runtime_error("boot failed: " + engine.error().display());
        return *engine;
    }
    OpenContext context() { return OpenContext{.env = &env}; }

    fs::Path folder(const std::string& name) const { return options.data_dir / name; }
    // A database folder as an earlier run left it: made by a full open, then released.
    void make_database(const std::string& name) {
        auto db = open_database(database_open_options(options, name, context()));
        if (!db) throw std::runtime_error("open failed: " + db.error().display());
    }
    static void write_text(const fs::Path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    testing::TempDir dir;
    env::MapEnvironment env;
    EngineOptions options;
};

}  // namespace orvanel::engine::test

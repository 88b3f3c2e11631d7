// A database folder for node-log tests: a page manager that can be "restarted" (dropped after a
// flush and built again, as a new process would) and the indexes folder.
#pragma once

#include <filesystem>
#include <memory>

#include "fixtures.h"
#include "hnsw/ann_index.h"
#include "page/manager.h"
#include "page/page_cache.h"
#include "support/temp_dir.h"

namespace orvanel::hnsw::testing {

struct DbFolder {
    orvanel::testing::TempDir dir;
    std::filesystem::path pages_dir = dir / "paged-records";
    std::filesystem::path indexes = dir / "indexes";
    std::shared_ptr<page::PageManager> pages;

    DbFolder() { restart(); }
    // Flushes what the current manager holds and starts a fresh one (append cursors at 0).
    void restart() {
        if (pages) (void)pages->flush();
        pages.reset();
        std::filesystem::create_directories(pages_dir);
        pages = page::PageManager::with_own_cache(pages_dir, page::make_database_id("db"), 64);
    }
    // A kill: the manager is dropped without a flush of its cached pages.
    void kill() {
        pages.reset();
        pages = page::PageManager::with_own_cache(pages_dir, page::make_database_id("db"), 64);
    }
    std::filesystem::path bucket_file() const { return pages_dir / "data.9001.65536.v1.bucket"; }
};

inline HnswNode sample_node(uint64_t id, uint8_t level = 1) {
    HnswNode n;
    n.id = id;
    n.level = level;
    n.header = header_for(id, 10, 20);
    n.header.episode_id = 7;
    n.header.schema_ver = 3;
    n.header.flags = 0x02;
    n.vector.values = {1.5f, -2.0f, 0.25f};
    n.neighbours.resize(size_t{level} + 1);
    for (uint8_t l = 0; l <= level; ++l) {
        for (uint64_t k = 0; k < 3u - l; ++k) n.neighbours[l].push_back(id * 100 + l * 10 + k);
    }
    return n;
}

}  // namespace orvanel::hnsw::testing

// A database-like folder for index tests: a page manager over "paged-records", an "indexes"
// folder, a stand-in WAL high-water, and a restart that loses every unflushed page.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/file.h"
#include "page/bucket.h"
#include "page/manager.h"
#include "page/page_cache.h"
#include "support/temp_dir.h"

namespace orvanel::index {

class IndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        pages_dir = dir / "paged-records";
        indexes = dir / "indexes";
        ASSERT_TRUE(fs::create_dirs(pages_dir));
        restart();
    }
    void TearDown() override { fs::faults::clear(); }

    // A new page manager over the same folder, as after a kill: unflushed pages are gone.
    void restart() {
        pm.reset();
        pm = page::PageManager::with_own_cache(pages_dir, page::make_database_id("db"), 64);
    }
    fs::Path bucket_path(uint16_t b) const { return pages_dir / page::bucket_file_name(b, page::kPageSize); }
    static std::vector<uint8_t> file_bytes(const fs::Path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_bytes(const fs::Path& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static void flip_byte(const fs::Path& p, size_t at) {
        auto b = file_bytes(p);
        ASSERT_LT(at, b.size());
        b[at] ^= 0x40;
        write_bytes(p, b);
    }

    orvanel::testing::TempDir dir;
    fs::Path pages_dir;
    fs::Path indexes;
    std::shared_ptr<page::PageManager> pm;
    uint64_t wal = 1000;  // the WAL high-water the "engine" would read
};

}  // namespace orvanel::index

// A page manager over a fresh paged-records folder, and helpers to look at bucket files directly.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "page/manager.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace orvanel::page {

using ::orvanel::testing::bytes_of;

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / "paged-records";
        ASSERT_TRUE(fs::create_dirs(folder));
        reopen();
    }
    void TearDown() override { fs::faults::clear(); }

    // A new manager over the same folder, as after a restart (unflushed pages are lost).
    void reopen(size_t cache_pages = 64) {
        pm.reset();
        pm = PageManager::with_own_cache(folder, make_database_id("_default"), cache_pages);
    }
    fs::Path bucket_path(uint16_t b) const { return folder / bucket_file_name(b, kPageSize); }
    // The bucket file's bytes, read past the page layer.
    std::vector<uint8_t> file_bytes(uint16_t b) const {
        std::ifstream in(bucket_path(b), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string read_text(Rid rid, uint64_t len) {
        auto r = pm->read_at(rid, len);
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::string(r->begin(), r->end()) : std::string();
    }

    orvanel::testing::TempDir dir;
    fs::Path folder;
    std::shared_ptr<PageManager> pm;
};

}  // namespace orvanel::page

// The shared file rules: capped readers, replacement through ".tmp", freshness, hex texts.
#include <gtest/gtest.h>

#include "index/fast_path.h"
#include "index/index_file.h"
#include "index_fixture.h"

namespace orvanel::index {
namespace {

using FileRules = IndexTest;

// Eight lower-case digits, padded with zeros. The magic is read with its first byte lowest, so 'U'
// (55) ends the text and 'R' (52) begins it.
TEST_F(FileRules, HexAndMagicTexts) {
    EXPECT_EQ(hex8(0), "00000000");
    EXPECT_EQ(hex8(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(hex8(magic_of("UDIR")), "52494455");  // bytes 'U' 'D' 'I' 'R' on disk
}

// The cap itself is allowed: 4096 bytes pass and 4097 are refused. A missing file is an Io error,
// not a codec one, so callers can tell the two apart.
TEST_F(FileRules, CountSnapshotReaderCapsAtTheOpenHandle) {
    const fs::Path p = dir / "s";
    write_bytes(p, std::vector<uint8_t>(4097, 1));
    auto big = read_count_snapshot_file(p, kCountSnapshotCap);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "codec: snapshot file too large: 4097 bytes (cap 4096)");
    write_bytes(p, std::vector<uint8_t>(4096, 1));
    auto ok = read_count_snapshot_file(p, kCountSnapshotCap);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 4096u);
    EXPECT_EQ(read_count_snapshot_file(dir / "missing", 10).error().kind(), EngineError::Kind::Io);
}

TEST_F(FileRules, CappedFileReaderNamesThePath) {
    const fs::Path p = dir / "prop";
    write_bytes(p, std::vector<uint8_t>(11, 2));
    auto r = read_capped_file(p, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "codec: file " + p.string() + " too large: 11 bytes > cap 10");
    // A file exactly as long as the cap is read in full.
    EXPECT_EQ(read_capped_file(p, 11)->size(), 11u);
}

TEST_F(FileRules, ReplaceCreatesFoldersAndLeavesTmpWhenRenameFails) {
    const fs::Path p = dir / "a" / "b" / "rid_uuid.manifest";
    const std::vector<uint8_t> v1{1, 2, 3}, v2{4, 5};
    ASSERT_TRUE(fs::replace_file(p, v1));
    EXPECT_EQ(file_bytes(p), v1);
    EXPECT_FALSE(fs::path_exists(fs::tmp_sibling(p)));

    // The new bytes are written to the ".tmp" sibling first and renamed last, so a failed rename
    // leaves v1 under the path and v2 in the sibling.
    fs::faults::add({fs::Op::Rename, "rid_uuid.manifest", EIO});
    auto r = fs::replace_file(p, v2);
    ASSERT_FALSE(r);
    EXPECT_EQ(file_bytes(p), v1);  // the old file is intact
    EXPECT_EQ(fs::tmp_sibling(p).filename(), "rid_uuid.manifest.tmp");
    EXPECT_EQ(file_bytes(fs::tmp_sibling(p)), v2);

    // The sibling left over from the failed rename does not hinder this second try, which gets as
    // far as the sync. A failed sync ends the replacement before the rename, so v1 stays.
    fs::faults::add({fs::Op::Sync, "rid_uuid.manifest.tmp", EIO});
    EXPECT_EQ(fs::replace_file(p, v2).error().kind(), EngineError::Kind::FsyncFailed);
    EXPECT_EQ(file_bytes(p), v1);
}

// The check returns a reason when the manifest must be refused and nothing when it is fresh. A
// manifest ahead of the WAL is refused just like one behind it, even by a single byte.
TEST(Freshness, ExactMatchOnly) {
    struct Case {
        uint64_t recorded, high_water;
        const char* reason;  // nullptr: fresh
    };
    const Case cases[] = {
        {10000, 10000, nullptr},
        {0, 0, nullptr},
        {10000, 10001, "manifest last_wal_lsn=10000 < wal_high_water=10001 (exact match required)"},
        {10000, 14096, "manifest last_wal_lsn=10000 < wal_high_water=14096 (exact match required)"},
        {10001, 10000, "manifest last_wal_lsn=10001 > wal_high_water=10000 (exact match required)"},
        {UINT64_MAX, 0, "manifest last_wal_lsn=18446744073709551615 > wal_high_water=0 (exact match required)"},
    };
    // UINT64_MAX against 0 has to be reported as greater, which a signed comparison or a wrapped
    // difference would get wrong.
    for (const Case& c : cases) {
        auto r = manifest_freshness_check(c.recorded, c.high_water);
        if (c.reason) {
            ASSERT_TRUE(r) << c.recorded << " " << c.high_water;
            EXPECT_EQ(*r, c.reason);
        } else {
            EXPECT_FALSE(r) << c.recorded << " " << c.high_water;
        }
    }
}

}  // namespace
}  // namespace orvanel::index

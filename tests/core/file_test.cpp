/*
 * Runs the file layer against real files in a temporary directory: positioned reads and writes,
 * open modes, atomic replacement, a shared mapping, directory listing and the folder lock. Error
 * paths are reached by registering faults, which match an operation and part of a path and make a
 * later matching call fail with a chosen errno. Results carry either a value or an error, so tests
 * assert the result before using what it holds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/dir_lock.h"
#include "core/file.h"
#include "support/temp_dir.h"

namespace orvanel::fs {
namespace {

class FileLayer : public ::testing::Test {
protected:
    // Faults are registered outside the fixture, so one left unfired by a failed assertion could
    // hit the next test's calls.
    void TearDown() override { faults::clear(); }
    orvanel::testing::TempDir dir;
};

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST_F(FileLayer, WriteReadSyncTruncate) {
    auto f = File::open(dir / "a", OpenMode::Create);
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_TRUE(f->write_all_at(bytes("hello world"), 0));
    // Overwrites bytes 0 to 4 only: the length stays 11 and the tail must survive.
    ASSERT_TRUE(f->write_all_at(bytes("HELLO"), 0));
    ASSERT_TRUE(f->sync());
    // Longer than the file, so read_at reports a short count, 11 of 20, as success.
    std::vector<uint8_t> buf(20);
    auto n = f->read_at(buf, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 11), "HELLO world");
    // One byte more than the file holds: here a short read is an error.
    std::vector<uint8_t> exact(12);
    auto r = f->read_exact_at(exact, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O: unexpected end of file");
    ASSERT_TRUE(f->truncate(5));
    EXPECT_EQ(*f->size(), 5u);
    // Allocation also moves the end of file, from 5 to 65536.
    ASSERT_TRUE(f->allocate(0, 65536));
    EXPECT_EQ(*f->size(), 65536u);
}

TEST_F(FileLayer, OpenModes) {
    EXPECT_FALSE(File::open(dir / "missing", OpenMode::ReadOnly));
    // ReadWrite does not create the file, unlike Create.
    auto missing = File::open(dir / "missing", OpenMode::ReadWrite);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O: No such file or directory (os error 2)");
    ASSERT_TRUE(File::open(dir / "x", OpenMode::CreateNew));
    EXPECT_FALSE(File::open(dir / "x", OpenMode::CreateNew));
}

TEST_F(FileLayer, InjectedFaultsMapToEngineErrors) {
    auto f = File::open(dir / "seg.wal", OpenMode::Create);
    ASSERT_TRUE(f);
    // Without counts a fault fires once, so the second write below goes through.
    faults::add({Op::Write, "seg.wal", ENOSPC});
    auto w = f->write_all_at(bytes("x"), 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_EQ(w.error().display(), "disk full on " + (dir / "seg.wal").string());
    EXPECT_TRUE(f->write_all_at(bytes("x"), 0)) << "a fault fires only as often as asked";

    faults::add({Op::Sync, "seg.wal", EIO});
    auto s = f->sync();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), EngineError::Kind::FsyncFailed);
    EXPECT_EQ(s.error().display(),
              "fsync failed on " + (dir / "seg.wal").string() + ": Input/output error (os error 5)");

    faults::add({Op::Allocate, "", ENOSPC});
    EXPECT_EQ(f->allocate(0, 4096).error().kind(), EngineError::Kind::DiskFull);

    faults::add({Op::Read, "", EIO});
    std::vector<uint8_t> buf(1);
    EXPECT_EQ(f->read_at(buf, 0).error().display(), "I/O: Input/output error (os error 5)");
}

TEST_F(FileLayer, EintrIsRetried) {
    auto f = File::open(dir / "a", OpenMode::Create);
    ASSERT_TRUE(f);
    // The last two numbers are matching calls let through first, then times to fire: 3 writes and
    // 2 syncs interrupted make the 5 counted below.
    faults::add({Op::Write, "", EINTR, 0, 3});
    faults::add({Op::Sync, "", EINTR, 0, 2});
    EXPECT_TRUE(f->write_all_at(bytes("abc"), 0));
    EXPECT_TRUE(f->sync());
    EXPECT_EQ(faults::injected(), 5);
    std::vector<uint8_t> buf(3);
    ASSERT_TRUE(f->read_exact_at(buf, 0));
    EXPECT_EQ(buf, bytes("abc"));
}

TEST_F(FileLayer, SkipLetsEarlierCallsThrough) {
    auto f = File::open(dir / "a", OpenMode::Create);
    // Lets two writes pass and fails one: the third is refused, the fourth works.
    faults::add({Op::Write, "", EIO, 2, 1});
    EXPECT_TRUE(f->write_all_at(bytes("1"), 0));
    EXPECT_TRUE(f->write_all_at(bytes("2"), 1));
    EXPECT_FALSE(f->write_all_at(bytes("3"), 2));
    EXPECT_TRUE(f->write_all_at(bytes("4"), 3));
}

TEST_F(FileLayer, AtomicReplaceKeepsOldFileOnFailedRename) {
    auto target = dir / "m.manifest";
    ASSERT_TRUE(write_file_atomic(target, bytes("one"), dir / "m.tmp"));
    EXPECT_EQ(*read_file(target), bytes("one"));
    EXPECT_FALSE(path_exists(dir / "m.tmp"));
    // The fault names the target, not the temporary file, and hits the step after the new bytes
    // are written.
    faults::add({Op::Rename, "m.manifest", EIO});
    EXPECT_FALSE(write_file_atomic(target, bytes("two"), dir / "m.tmp"));
    EXPECT_EQ(*read_file(target), bytes("one"));
    ASSERT_TRUE(write_file_atomic(target, bytes("three"), dir / "m.tmp"));
    EXPECT_EQ(*read_file(target), bytes("three"));
}

TEST_F(FileLayer, MappingSeesWritesAndFlushes) {
    auto f = File::open(dir / "b", OpenMode::Create);
    // The file must reach the mapped length first, since touching a mapped page wholly past the
    // end of file raises SIGBUS.
    ASSERT_TRUE(f->allocate(0, 8192));
    auto m = Mapping::map(*f, 8192, true);
    ASSERT_TRUE(m) << m.error().display();
    // With 4 KiB pages these bytes straddle a boundary, six before 4096 and two after, and the
    // flush starts at an unaligned offset.
    memcpy(m->data() + 4090, "abcdefgh", 8);
    ASSERT_TRUE(m->flush(4090, 8));
    std::vector<uint8_t> buf(8);
    ASSERT_TRUE(f->read_exact_at(buf, 4090));
    EXPECT_EQ(buf, bytes("abcdefgh"));
}

TEST_F(FileLayer, ListDirReportsTypesWithoutFollowingLinks) {
    ASSERT_TRUE(create_dirs(dir / "sub" / "deeper"));
    ASSERT_TRUE(File::open(dir / "plain", OpenMode::Create));
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    auto entries = list_dir(dir.path());
    ASSERT_TRUE(entries);
    std::map<std::string, EntryType> got;
    // Keyed by name because the checks must not depend on listing order; a size of 3 also shows
    // that "deeper" is not listed.
    for (auto& e : *entries) got[e.name] = e.type;
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got["sub"], EntryType::Directory);
    EXPECT_EQ(got["plain"], EntryType::File);
    EXPECT_EQ(got["link"], EntryType::Symlink);
    ASSERT_TRUE(remove_tree(dir / "sub"));
    EXPECT_FALSE(path_exists(dir / "sub"));
    // Removing a file that does not exist counts as success.
    EXPECT_TRUE(remove_file(dir / "never-there"));
}

// flock locks belong to an open of the folder, so two opens in one process contend like two
// processes do.
TEST_F(FileLayer, DirLockIsExclusiveUntilItsHolderEnds) {
    auto first = DirLock::try_acquire(dir.path());
    // The outer result tells whether the attempt worked, the inner one whether the lock was
    // obtained; a lock held elsewhere is therefore not an error.
    ASSERT_TRUE(first && *first);
    auto second = DirLock::try_acquire(dir.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    first->reset();
    auto third = DirLock::try_acquire(dir.path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);

    // A folder that cannot be opened is an error, unlike contention.
    auto missing = DirLock::try_acquire(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().io_error().code, ENOENT);
}

}  // namespace
}  // namespace orvanel::fs

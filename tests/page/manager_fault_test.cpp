// Operating-system failures met by the page layer, injected through the file layer.
#include <cerrno>

#include "manager_fixture.h"

namespace orvanel::page {
namespace {

using fs::Op;

TEST_F(ManagerTest, FullDiskOnGrowthIsDiskFull) {
    ASSERT_TRUE(pm->append(1, bytes_of("first")));
    pm->bump_append_cursor(1, 65530);
    // Added after the first append has already grown the file to one page, so the fault meets the
    // growth to the second. From 65530 only 6 of the 10 bytes fit in page 0.
    fs::faults::add({Op::Allocate, "data.1.", ENOSPC});
    auto a = pm->append(1, bytes_of("0123456789"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_EQ(a.error().display(), "disk full on " + bucket_path(1).string());
    EXPECT_EQ(pm->append_cursor(1), 65530u) << "a failed append keeps the cursor";
    EXPECT_EQ(pm->bucket_len(1), 65536u);
    EXPECT_EQ(file_bytes(1).size(), 65536u);
    // The chunk that fitted stays where it was copied; the retry writes over it.
    EXPECT_EQ(read_text(Rid::make(1, 65530), 6), "012345");

    // The fault was used up by the failed append, so this retry can grow the file. It starts at
    // the unmoved cursor and replaces the "012345" left there.
    auto b = pm->append(1, bytes_of("abcdefghij"));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->position(), 65530u);
    ASSERT_TRUE(pm->flush());
    reopen();
    EXPECT_EQ(read_text(Rid::make(1, 65530), 10), "abcdefghij");
    EXPECT_EQ(read_text(Rid::make(1, 0), 5), "first");
}

TEST_F(ManagerTest, GrowthFailuresOtherThanFullDiskAreIo) {
    struct Case {
        Op op;
        int err;
    };
    // The two cases fail at different steps, extending the file and mapping it. Both must return
    // the plain errno and leave the cursor at 0.
    for (auto c : {Case{Op::Allocate, EIO}, Case{Op::Map, ENOMEM}}) {
        fs::faults::add({c.op, "data.2.", c.err});
        auto r = pm->reserve_span(2, 100);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EngineError::io_errno(c.err));
        EXPECT_EQ(pm->append_cursor(2), 0u);
        fs::faults::clear();
    }
    // A retry after a failed map of the grown file finds the file usable.
    auto ok = pm->reserve_span(2, 100);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->rid, Rid::make(2, 0));
    ASSERT_TRUE(pm->write_at(ok->rid, bytes_of("span")));
    EXPECT_EQ(read_text(ok->rid, 4), "span");
}

TEST_F(ManagerTest, InterruptedCallsAreRetried) {
    // The last number is how often the fault fires: three times here and three for Sync, which
    // gives the 6 counted below. Neither append nor flush reports the interruptions.
    fs::faults::add({Op::Allocate, "", EINTR, 0, 3});
    fs::faults::add({Op::Sync, "", EINTR, 0, 3});
    ASSERT_TRUE(pm->append(1, bytes_of("x")));
    ASSERT_TRUE(pm->flush());
    EXPECT_EQ(fs::faults::injected(), 6);
}

TEST_F(ManagerTest, FlushFailuresKeepPagesDirty) {
    ASSERT_TRUE(pm->append(1, bytes_of("durable")));
    const std::string path = bucket_path(1).string();

    // A page's write into its file fails as a write, not as a fault in a mapping.
    for (const auto& [err, want] :
         {std::pair{ENOSPC, EngineError::disk_full(path)}, std::pair{EIO, EngineError::io_errno(EIO)}}) {
        // The failed write leaves the page dirty, so the next flush tries it again. Without that,
        // the second case would find nothing to write and would succeed.
        fs::faults::add({Op::Write, "data.1.", err});
        auto unwritten = pm->flush();
        ASSERT_FALSE(unwritten);
        EXPECT_EQ(unwritten.error(), want);
    }

    fs::faults::add({Op::Sync, "data.1.", ENOSPC});
    auto full = pm->flush();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "disk full on " + path);

    // The same errno is reported by where it strikes: EIO from a write is a plain I/O error, from
    // a sync it is FsyncFailed. ENOSPC is disk full in both places.
    fs::faults::add({Op::Sync, "data.1.", EIO});
    auto eio = pm->flush();
    ASSERT_FALSE(eio);
    EXPECT_EQ(eio.error().kind(), EngineError::Kind::FsyncFailed);
    EXPECT_EQ(eio.error().display(), "fsync failed on " + path + ": Input/output error (os error 5)");

    ASSERT_TRUE(pm->flush());
    // Reopening drops the cached pages, so the text read next must come from the file.
    reopen();
    EXPECT_EQ(read_text(Rid::make(1, 0), 7), "durable");
}

TEST_F(ManagerTest, OpenFailureIsIoAndBucketLenZero) {
    // A count of -1 keeps the fault firing until clear(), so it meets both the append and the
    // bucket_len call. bucket_len gives no error, just a length of 0.
    fs::faults::add({Op::Open, "data.7.", EACCES, 0, -1});
    auto a = pm->append(7, bytes_of("x"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), EngineError::io_errno(EACCES));
    EXPECT_EQ(pm->bucket_len(7), 0u);
    fs::faults::clear();
    EXPECT_TRUE(pm->append(7, bytes_of("x"))) << "a bucket that failed to open is tried again";
}

}  // namespace
}  // namespace orvanel::page

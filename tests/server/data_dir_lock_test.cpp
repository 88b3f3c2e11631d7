// The data folder's lock as start-up takes it: created when missing, refused while held, and a
// lock call that fails is a start-up error naming the folder.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/dir_lock.h"
#include "server/data_dir_lock.h"
#include "support/temp_dir.h"

namespace orvanel::server {
namespace {

TEST(DataDirLock, HeldForTheProcessOnceTaken) {
    orvanel::testing::TempDir tmp;
    auto dir = tmp / "a" / "data";
    auto taken = lock_data_folder(dir);
    ASSERT_FALSE(taken) << taken->debug;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir));  // nothing added to the layout

    auto again = lock_data_folder(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->debug, "Io(Custom { text: \"data folder " + dir.string() +
                                " is in use by another orvanel-server (lock held)\" })");
    auto other = fs::DirLock::try_acquire(dir);  // what another process would find
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST(DataDirLock, FailingLockCallIsAStartupError) {
    orvanel::testing::TempDir tmp;
    fs::faults::add({fs::Op::Lock, "", ENOLCK});
    auto refused = lock_data_folder(tmp.path());
    fs::faults::clear();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->debug, "Io(Custom { text: \"cannot lock data folder " + tmp.path().string() +
                                  ": No locks available (os error 37)\" })");
    auto retried = lock_data_folder(tmp.path());  // nothing was left held
    EXPECT_FALSE(retried) << retried->debug;
}

}  // namespace
}  // namespace orvanel::server

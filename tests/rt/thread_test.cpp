// Named detached threads: the 15-byte OS name and the full name for logs, the stack size, an
// escaping exception, and a start that fails.
#include "rt/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <future>

#include "core/log.h"
#include "support/eventually.h"

namespace orvanel::rt {
namespace {

TEST(Thread, OsNameKeepsAtMostFifteenBytes) {
    struct Case {
        std::string full, os;
    };
    // A Linux thread name has room for 16 bytes with its terminating NUL, which leaves 15. The cut
    // backs up to a whole UTF-8 character: "tavix-index-ma" is 14 bytes and é would take bytes 15
    // and 16, so both are dropped and 14 remain.
    const std::vector<Case> cases = {
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"tavix-record-checkpoint-alpha", "tavix-record-ch"},
        {"tavix-index-m\xC3\xA9nage", "tavix-index-m\xC3\xA9"},  // é ends at byte 15
        {"tavix-index-ma\xC3\xA9", "tavix-index-ma"},            // é would be cut in half
    };
    for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
}

// Filled in on the spawned thread, then handed to the test through a promise: a detached thread
// cannot be joined for its results.
struct Seen {
    std::string os_name;
    std::string full_name;
    size_t stack = 0;
};

TEST(Thread, DetachedThreadRunsWithItsNamesAndStack) {
    std::promise<Seen> seen;
    auto status = spawn_named_thread("tavix-record-checkpoint-alpha", [&seen] {
        Seen s;
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        s.os_name = buf;
        s.full_name = current_thread_name();
        pthread_attr_t attr;
        // Reads the attributes of the thread as it runs, so the size is the one really in force.
        // The call initialises attr, which must be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &s.stack);
        pthread_attr_destroy(&attr);
        seen.set_value(s);
    });
    ASSERT_TRUE(status);
    Seen s = seen.get_future().get();
    EXPECT_EQ(s.os_name, "tavix-record-ch");
    EXPECT_EQ(s.full_name, "tavix-record-checkpoint-alpha");
    EXPECT_EQ(s.stack, kThreadStackBytes);
    EXPECT_EQ(current_thread_name(), "") << "not a thread of ours";
}

TEST(Thread, ExceptionEndsOnlyThatThreadAndIsLogged) {
    log::ScopedCapture capture;
    std::promise<void> after;
    ASSERT_TRUE(spawn_named_thread("tavix-hnsw-rebuild-beta", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(spawn_named_thread("later", [&after] { after.set_value(); }));
    after.get_future().get();
    // The two threads are not ordered with each other: "later" having run does not mean the
    // throwing thread has logged yet, so the log is polled.
    ASSERT_TRUE(orvanel::testing::eventually([&] { return !capture.find("task ended by an exception").empty(); }));
    auto events = capture.find("task ended by an exception");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].field("error"), "boom");
    EXPECT_EQ(events[0].field("thread"), "tavix-hnsw-rebuild-beta");
}

TEST(Thread, FailedStartReportsTheErrorAndDropsTheBody) {
    // The fault matches by name prefix, so it hits "tavix-record-checkpoint-gamma". EAGAIN is what
    // pthread_create returns when the system lacks the resources for another thread.
    thread_faults::add("tavix-record-checkpoint-", EAGAIN);
    auto marker = std::make_shared<int>(1);
    // Once marker is reset, only the thread body's copy could keep the int alive, so an expired
    // watch proves the body was destroyed.
    std::weak_ptr<int> watch = marker;
    auto status = spawn_named_thread("tavix-record-checkpoint-gamma", [marker] {});
    marker.reset();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(status.error().io_error().code, EAGAIN);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(thread_faults::injected(), 1);
    EXPECT_TRUE(spawn_named_thread("tavix-record-checkpoint-gamma", [] {})) << "one failure only";
    thread_faults::clear();
}

}  // namespace
}  // namespace orvanel::rt

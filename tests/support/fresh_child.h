// Runs a test body in a forked child, so the process-wide state it builds (the metric
// registry's families and series) dies with the child: the test starts from the parent's state
// each time and holds under --gtest_repeat and --gtest_shuffle. The child's failures print as
// usual and its exit status carries them back. Only for programs with no threads at the fork.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace orvanel::testing {

inline void run_in_child(const std::function<void()>& body) {
    std::fflush(nullptr);  // nothing buffered is printed twice
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failed = 2;  // an exception must not carry the child into the parent's remaining tests
        try {
            body();
            failed = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (its failures are printed above), wait status " << status;
}

}  // namespace orvanel::testing

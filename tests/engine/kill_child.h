// Runs a writer in a child process that reports each acknowledged write on a pipe, and kills
// it with SIGKILL at a moment the test picks: what the child reported before it died comes back.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvanel::engine::testing {

// `child(fd)` runs in the forked process and never returns; the kill comes `delay` after
// `started(reported)` first holds, or after a minute.
inline std::string run_and_kill_child(const std::function<void(int fd)>& child,
                                      const std::function<bool(const std::string&)>& started,
                                      std::chrono::milliseconds delay) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(5);
    }
    ::close(fds[1]);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    std::string reported;
    auto drain = [&](int timeout_ms) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) return false;
        reported.append(buf, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now > give_up || (kill_at && now > *kill_at)) break;
        drain(5);
        if (!kill_at && started(reported)) kill_at = now + delay;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (drain(0)) {
    }
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    return reported;
}

}  // namespace orvanel::engine::testing

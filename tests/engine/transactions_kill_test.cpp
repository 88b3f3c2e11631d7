// Transactions interrupted by a kill: a child process commits transactions of three UUID nodes
// and is killed with SIGKILL, between or inside commits or with a transaction open; the reopened
// database holds every acknowledged commit whole and nothing of the rest.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/log.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/transactions.h"
#include "fixture.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

void say(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

// The child commits transactions of three UUID nodes each, reporting "C i" once commit i has
// returned, and keeps one last transaction open when it reaches `open_after`.
[[noreturn]] void committer(const fs::Path& data_dir, int fd, uint32_t open_after) {
    log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
    env::MapEnvironment env;
    auto opened = open_database({.data_dir = data_dir, .name = "db1", .page_cache_bytes = 0, .context = {.env = &env}});
    if (!opened) ::_exit(2);
    Database& db = **opened;
    for (uint32_t i = 0;; ++i) {
        if (!begin_transaction(db)) ::_exit(3);
        for (int j = 0; j < 3; ++j) {
            const std::string uuid = "t" + std::to_string(i) + "-" + std::to_string(j);
            if (!create_record_with_properties(db, node_input(uuid, "c"))) ::_exit(3);
        }
        if (i == open_after) {
            say(fd, "P\n");
            ::pause();
        }
        if (!commit_transaction(db)) ::_exit(3);
        say(fd, "C " + std::to_string(i) + "\n");
    }
}

// Runs the child and kills it after `delay_ms` (or once it reports its open transaction); the
// number of commits it acknowledged.
uint32_t run_and_kill(const fs::Path& data_dir, uint32_t open_after, int delay_ms) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        committer(data_dir, fds[1], open_after);
    }
    ::close(fds[1]);
    uint32_t acked = 0;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    bool stop = false;
    while (!stop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "P") stop = true;
            if (line.rfind("C ", 0) == 0) acked = std::max<uint32_t>(acked, std::stoul(line.substr(2)) + 1);
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Commits acknowledged between the last read and the kill count too.
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        if (pending.rfind("C ", 0) == 0) acked = std::max<uint32_t>(acked, std::stoul(pending.substr(2, nl - 2)) + 1);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    return acked;
}

TEST(Transactions, CommitsSurviveAKillAndAnOpenTransactionLeavesNoTrace) {
    // First a child that commits four transactions and is killed with the fifth open, then one
    // killed at an arbitrary moment between or inside commits.
    for (auto [open_after, delay_ms] : {std::pair{4u, 10'000}, std::pair{~0u, 300}}) {
        SCOPED_TRACE(open_after);
        TestDatabase db;
        db.close();
        const uint32_t acked = run_and_kill(db.data_dir(), open_after, delay_ms);
        if (open_after != ~0u) {
            EXPECT_EQ(acked, open_after);
        }
        db.reopen();
        const uint64_t nodes = count_of(*db, RecordKind::Node);
        // A commit is one log transaction: all three of its records or none.
        EXPECT_EQ(nodes % 3, 0u);
        EXPECT_GE(nodes, 3u * acked);
        EXPECT_LE(nodes, 3u * (acked + 1));
        EXPECT_EQ(db->records->iter_live().size(), nodes);
        EXPECT_EQ(db->read_view->node_uuid_count(), nodes);
        for (uint32_t i = 0; i < acked; ++i) {
            for (int j = 0; j < 3; ++j) {
                const std::string uuid = "t" + std::to_string(i) + "-" + std::to_string(j);
                const Rid rid(resolved(*db, uuid));
                ASSERT_EQ(rid.bucket(), to_byte(RecordKind::Node)) << uuid;
                EXPECT_EQ((*lookup_by_rid(*db, rid))->body, bytes_of("node " + uuid));
                EXPECT_EQ(indexed(*db, RecordKind::Node, "id", uuid), std::vector<uint64_t>{rid.raw()});
            }
        }
        if (open_after != ~0u) {
            EXPECT_EQ(resolved(*db, "t4-0"), 0u);
        }
    }
}

}  // namespace
}  // namespace orvanel::engine

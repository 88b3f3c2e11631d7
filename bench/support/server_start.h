// Starting a benchmark's servers without racing other processes for a port. A port taken by
// binding port 0 and closed again may be bound by another process before our server binds it;
// that server then fails to bind while the port still answers (for the other process). So a
// server counts as started only once the socket listening on its port is its own, a server that
// lost the port tries another, and one that cannot start ends the program with a clear message.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/error.h"

namespace orvanel::bench {

// Losing the port this often in a row means something else is wrong.
constexpr int kStartAttempts = 5;
constexpr std::chrono::seconds kStartPatience{60};

[[noreturn]] inline void start_failed(const std::string& what) {
    std::fprintf(stderr, "benchmark server did not start: %s\n", what.c_str());
    std::exit(2);
}

// The value of a start that reports its own failure (a bind to port 0, say), or the end.
template <typename T>
T started(Result<T> result, const std::string& what) {
    if (!result) start_failed(what + ": " + result.error().display());
    return std::move(*result);
}

// A loopback port no socket holds right now. Another process may take it before the caller
// binds it: the caller checks with listens_on and tries again with another.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) start_failed("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) start_failed("no free loopback port");
    return ntohs(addr.sin_port);
}

// Whether process `pid` holds the IPv4 socket listening on `port`: the inodes of its open
// sockets against the listening rows of /proc/net/tcp.
inline bool listens_on(pid_t pid, int port) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
            inodes.contains(inode))
            return true;
    }
    return false;
}

// Waits until `pid` listens on `port`: false when `ended()` tells that the server gave up first
// (it lost the port) or when the patience runs out.
template <typename Ended>
bool wait_listening(pid_t pid, int port, Ended ended) {
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    while (!listens_on(pid, port)) {
        if (ended() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace orvanel::bench

// A server binary run as a child process over a fresh data folder, for benchmarks that weigh the
// server process's own cost: its CPU and context switches, read from /proc.
#pragma once

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_grpc_client.h"
#include "support/running_server.h"
#include "support/server_start.h"
#include "support/temp_dir.h"

namespace orvanel::bench {

struct ProcessCost {
    double cpu_ns = 0;
    double switches = 0;
};

// Sum over the threads of `pid` (one of them gone mid-read is skipped): run time from schedstat
// (ns exact) and voluntary and nonvoluntary switches (the process's own status file counts its
// main thread only).
inline ProcessCost process_cost(pid_t pid) {
    namespace fs = std::filesystem;
    ProcessCost c;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream sched(task.path() / "schedstat");
        double run_ns = 0;
        if (sched >> run_ns) c.cpu_ns += run_ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                c.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return c;
}

// utime + stime of the whole process from /proc/<pid>/stat (threads that ended included), in ns.
inline double process_cpu_ns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

// `binary` serving on a free loopback port over a data folder of its own with `args` after the
// stock ones; killed when this object goes. ORVANEL_BENCH_SERVER_CPUS (e.g. "0-3") pins it.
class ChildServer {
public:
    explicit ChildServer(const std::string& binary, std::vector<std::string> args = {}) {
        int status = 0;
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            port_ = free_port();
            std::filesystem::remove_all(dir_.path() / "data");  // what a server that lost its port left
            pid_ = spawn(binary, args);
            bool reaped = false;
            auto ended = [&] { return reaped || (reaped = waitpid(pid_, &status, WNOHANG) == pid_); };
            if (wait_listening(pid_, port_, ended)) {
                channel_ = testing::make_channel(address());
                if (!channel_->WaitForConnected(std::chrono::system_clock::now() + kStartPatience))
                    start_failed(binary + " on port " + std::to_string(port_) + " does not answer");
                return;
            }
            if (!ended()) start_failed(binary + " never listened on port " + std::to_string(port_));
            pid_ = -1;
        }
        start_failed(binary + " ended " + std::to_string(kStartAttempts) + " times before it listened; last status " +
                     std::to_string(status));
    }
    ~ChildServer() {
        if (pid_ <= 0) return;  // kill(-1) would reach every process we may signal
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    pid_t pid() const { return pid_; }
    const std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

private:
    pid_t spawn(const std::string& binary, const std::vector<std::string>& args) const {
        const std::string data = (dir_.path() / "data").string();
        std::vector<std::string> argv;
        if (const char* cpus = std::getenv("ORVANEL_BENCH_SERVER_CPUS")) argv = {"taskset", "-c", cpus};
        argv.insert(argv.end(), {binary, "--data-dir", data, "--bind", address()});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TAVIX_NO_BANNER", "1", 1);
            execvp(raw[0], raw.data());  // taskset execs the server in place
            _exit(127);
        }
        if (pid < 0) start_failed("fork: " + std::string(std::strerror(errno)));
        return pid;
    }

    testing::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::shared_ptr<grpc::Channel> channel_;
};

// Min, median and max of one figure over the rounds, as counters `<name>_min/_med/_max`.
inline void put_spread(benchmark::State& state, const std::string& name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

}  // namespace orvanel::bench

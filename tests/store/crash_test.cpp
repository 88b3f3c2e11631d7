// Crash harness: a child process writes through the store (creates, batches, updates, deletes,
// with checkpoints running beside it and the dirty-page trigger on) and reports each write on a
// pipe before it starts and once it is acknowledged. The parent kills it with SIGKILL at a
// random moment, often just after a checkpoint began, reopens the folder and checks that every
// acknowledged write reads back exactly; a write in flight may have landed or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"
#include "rt/runtime.h"
#include "store/open.h"
#include "support/temp_dir.h"

namespace orvanel::store {
namespace {

std::vector<uint8_t> body_for(uint32_t seed, size_t len) {
    std::vector<uint8_t> out(len);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

RecordHeader node(uint64_t rid = 0) {
    RecordHeader h;
    h.rid = Rid(rid);
    h.kind = RecordKind::Node;
    return h;
}

struct Paths {
    fs::Path wal, paged;
};

void say(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

// Lines: "O" opened, "K" checkpoint begins, "I U rid seed len" / "I D rid" before an update or
// delete, "A rid seed len" after a create or update, "D rid" after a delete.
[[noreturn]] void child_main(const Paths& p, int fd, uint32_t seed) {
    log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1});
    if (!runtime) ::_exit(2);
    RecordStoreOptions options;
    options.scheduler = runtime->scheduler(rt::Lane::Blocking);
    auto opened = open_record_store(p.wal, p.paged, 0, std::move(options));  // 64 pages
    if (!opened) ::_exit(2);
    auto store = opened->store;
    std::vector<Rid> live;
    for (const auto& h : store->iter_live()) live.push_back(h.rid);
    say(fd, "O\n");

    std::thread checkpointer([&] {
        for (;;) {
            say(fd, "K\n");
            if (!store->checkpoint()) ::_exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::mt19937 rng(seed);
    auto len = [&] { return size_t{50} + rng() % 20000; };
    auto ack = [&](Rid id, uint32_t s, size_t n) {
        say(fd, "A " + std::to_string(id.raw()) + " " + std::to_string(s) + " " + std::to_string(n) + "\n");
    };
    for (;;) {
        const uint32_t pick = rng() % 10;
        if (pick < 4 || live.empty()) {
            uint32_t s = rng();
            size_t n = len();
            auto r = store->create(node(), body_for(s, n), "engine");
            if (!r) ::_exit(3);
            live.push_back(*r);
            ack(*r, s, n);
        } else if (pick < 6) {
            std::vector<RawRecord> batch;
            std::vector<std::pair<uint32_t, size_t>> made;
            for (uint32_t i = 0, k = 2 + rng() % 6; i < k; ++i) {
                uint32_t s = rng();
                size_t n = len();
                Rid target = i % 3 == 2 ? live[rng() % live.size()] : Rid(0);
                if (target.raw() != 0)
                    say(fd, "I U " + std::to_string(target.raw()) + " " + std::to_string(s) + " " + std::to_string(n) +
                                "\n");
                batch.push_back({node(target.raw()), body_for(s, n)});
                made.emplace_back(s, n);
            }
            auto r = store->write_batch(batch, "engine", 0);
            if (!r) ::_exit(3);
            for (size_t i = 0; i < r->size(); ++i) {
                if (batch[i].header.rid.raw() == 0) live.push_back((*r)[i]);
                ack((*r)[i], made[i].first, made[i].second);
            }
        } else if (pick < 9) {
            Rid target = live[rng() % live.size()];
            uint32_t s = rng();
            size_t n = len();
            say(fd, "I U " + std::to_string(target.raw()) + " " + std::to_string(s) + " " + std::to_string(n) + "\n");
            if (!store->update(node(target.raw()), body_for(s, n), "engine")) ::_exit(3);
            ack(target, s, n);
        } else {
            size_t at = rng() % live.size();
            Rid target = live[at];
            say(fd, "I D " + std::to_string(target.raw()) + "\n");
            if (!store->delete_record(target, "engine")) ::_exit(3);
            live.erase(live.begin() + static_cast<ptrdiff_t>(at));
            say(fd, "D " + std::to_string(target.raw()) + "\n");
        }
    }
}

// What a record must read back as: live with a body, or deleted.
struct State {
    bool live = false;
    uint32_t seed = 0;
    size_t len = 0;
    friend bool operator==(const State&, const State&) = default;
};

std::string describe(const State& s) {
    return s.live ? "live(" + std::to_string(s.seed) + ", " + std::to_string(s.len) + ")" : "deleted";
}

TEST(RecordStoreCrash, AcknowledgedWritesSurviveSigkill) {
    orvanel::testing::TempDir dir;
    const Paths paths{dir / "wal", dir / "paged-records"};
    std::map<uint64_t, State> model;
    std::mt19937 rng(20261212);
    constexpr int kRounds = 12;
    size_t verified = 0, checkpoints_seen = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const uint32_t child_seed = rng();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child_main(paths, fds[1], child_seed);
        }
        ::close(fds[1]);

        // Kill after a random time, or (every other round) a moment after a checkpoint began.
        const bool at_checkpoint = round % 2 == 1;
        const auto run_for = std::chrono::milliseconds(20 + rng() % 130);
        const auto after_k = std::chrono::microseconds(rng() % 3000);
        std::string text;
        bool opened = false, killed = false;
        size_t k_seen = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[65536];
        for (;;) {
            if (!killed && opened && std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
            pollfd pfd{fds[0], POLLIN, 0};
            ::poll(&pfd, 1, 1);
            if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (!opened && text.find("O\n") != std::string::npos) {
                opened = true;
                deadline = std::chrono::steady_clock::now() + (at_checkpoint ? std::chrono::seconds(20) : run_for);
            }
            if (opened && at_checkpoint && !killed) {
                size_t k = 0;
                for (size_t pos = 0; (pos = text.find("K\n", pos)) != std::string::npos; ++pos) ++k;
                // The first checkpoint after a warm-up of some writes.
                if (k > k_seen && k >= 3) deadline = std::min(deadline, std::chrono::steady_clock::now() + after_k);
                k_seen = k;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

        // Replay the reports: complete lines only (a cut last line was never acknowledged).
        // Intended and not acknowledged, per record: a batch may update one record twice, and
        // a kill between the two acknowledgements leaves the second one in flight.
        std::map<uint64_t, std::vector<State>> in_flight;
        auto settle = [&](uint64_t rid, const State& s) {
            auto f = in_flight.find(rid);
            if (f == in_flight.end()) return;
            auto& states = f->second;
            if (auto at = std::find(states.begin(), states.end(), s); at != states.end()) states.erase(at);
            if (states.empty()) in_flight.erase(f);
        };
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string tag;
            in >> tag;
            uint64_t rid = 0;
            if (tag == "K") ++checkpoints_seen;
            if (tag == "I") {
                std::string what;
                in >> what >> rid;
                State s;
                if (what == "U") {
                    s.live = true;
                    in >> s.seed >> s.len;
                }
                in_flight[rid].push_back(s);
            } else if (tag == "A") {
                State s{true, 0, 0};
                in >> rid >> s.seed >> s.len;
                model[rid] = s;
                settle(rid, s);
            } else if (tag == "D") {
                in >> rid;
                model[rid] = State{};
                settle(rid, State{});
            }
        }

        auto reopened = open_record_store(paths.wal, paths.paged, 16 << 20);
        ASSERT_TRUE(reopened) << reopened.error().display();
        auto& store = *reopened->store;
        for (auto& [rid, want] : model) {
            auto got = store.read(Rid(rid));
            ASSERT_TRUE(got) << got.error().display();
            static const std::vector<State> kNone;
            const auto f = in_flight.find(rid);
            const std::vector<State>& pending = f != in_flight.end() ? f->second : kNone;
            State have;
            if (*got) {
                have = State{true, 0, (*got)->body.size()};
                // Identify the body among the allowed ones.
                if ((*got)->body == body_for(want.seed, want.len)) have.seed = want.seed;
                for (const State& s : pending)
                    if (s.live && (*got)->body == body_for(s.seed, s.len)) have.seed = s.seed;
            }
            const bool ok = have == want || std::find(pending.begin(), pending.end(), have) != pending.end();
            ASSERT_TRUE(ok) << Rid(rid).to_string() << ": want " << describe(want) << ", read " << describe(have);
            want = have;  // an in-flight write that landed is now the state
            ++verified;
        }
        for (auto& [rid, states] : in_flight)
            if (!model.count(rid)) {
                // Rid known only from an unacknowledged write of an unacknowledged create.
                auto got = store.read(Rid(rid));
                ASSERT_TRUE(got);
            }
        if (round % 3 == 2) {
            ASSERT_TRUE(store.checkpoint());
        }
    }
    EXPECT_GT(model.size(), 0u);
    EXPECT_GT(checkpoints_seen, 0u);
    std::printf("crash harness: %d rounds, %zu records, %zu checks, %zu checkpoints begun\n", kRounds, model.size(),
                verified, checkpoints_seen);
}

}  // namespace
}  // namespace orvanel::store

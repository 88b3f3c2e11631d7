// How long a cheap task waits when 64 tasks ahead of it block (as in fsync): a plain fixed
// pool of one thread per processor (the baseline) against the runtime's blocking and cheap
// lanes. Each iteration times only the cheap task's wait from its post to its start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "rt/runtime.h"

namespace {

using orvanel::rt::Lane;
using orvanel::rt::Runtime;
using Clock = std::chrono::steady_clock;

constexpr int kBlockers = 64;
constexpr auto kBlockFor = std::chrono::milliseconds(5);  // stands in for an fsync

unsigned processors() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Posts the blockers through `post_blocking`, then the cheap task through `post_cheap`, and
// returns the cheap task's wait in seconds once every task is done.
template <typename PostBlocking, typename PostCheap>
double one_round(PostBlocking post_blocking, PostCheap post_cheap) {
    std::latch done(kBlockers + 1);
    for (int i = 0; i < kBlockers; ++i)
        post_blocking([&done] {
            std::this_thread::sleep_for(kBlockFor);
            done.count_down();
        });
    std::promise<Clock::time_point> started;
    Clock::time_point posted = Clock::now();
    post_cheap([&started, &done] {
        started.set_value(Clock::now());
        done.count_down();
    });
    Clock::time_point began = started.get_future().get();
    done.wait();
    return std::chrono::duration<double>(began - posted).count();
}

void BM_CheapBehindBlocking_FixedPool(benchmark::State& state) {
    boost::asio::thread_pool pool(processors());
    auto post = [&pool](auto fn) { boost::asio::post(pool, std::move(fn)); };
    for (auto _ : state) state.SetIterationTime(one_round(post, post));
    pool.join();
    state.counters["threads"] = processors();
}

void BM_CheapBehindBlocking_BlockingLane(benchmark::State& state) {
    Runtime rt = std::move(*Runtime::build());
    auto post = [&rt](auto fn) { rt.post(Lane::Blocking, std::move(fn)); };
    for (auto _ : state) state.SetIterationTime(one_round(post, post));
    state.counters["threads"] = static_cast<double>(rt.lane_threads(Lane::Blocking));
}

void BM_CheapBehindBlocking_CheapLane(benchmark::State& state) {
    Runtime rt = std::move(*Runtime::build());
    auto blocking = [&rt](auto fn) { rt.post(Lane::Blocking, std::move(fn)); };
    auto cheap = [&rt](auto fn) { rt.post(Lane::Cheap, std::move(fn)); };
    for (auto _ : state) state.SetIterationTime(one_round(blocking, cheap));
}

// The same wait with nothing ahead: what a hop onto a lane costs on its own.
void BM_IdleHop(benchmark::State& state) {
    Runtime rt = std::move(*Runtime::build());
    Lane lane = state.range(0) == 0 ? Lane::Cheap : Lane::Blocking;
    for (auto _ : state) {
        std::promise<Clock::time_point> started;
        Clock::time_point posted = Clock::now();
        rt.post(lane, [&started] { started.set_value(Clock::now()); });
        Clock::time_point began = started.get_future().get();
        state.SetIterationTime(std::chrono::duration<double>(began - posted).count());
    }
    state.SetLabel(lane == Lane::Cheap ? "cheap" : "blocking");
}

BENCHMARK(BM_CheapBehindBlocking_FixedPool)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_CheapBehindBlocking_BlockingLane)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_CheapBehindBlocking_CheapLane)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_IdleHop)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

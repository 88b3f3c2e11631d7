// Fan-out of the change feed against the bare broadcast it is built on. Both deliver 100,000
// events of about 200 bytes, published from 4 threads, to 100 consumers draining on the
// runtime's cheap lane; the feed adds building and encoding each event, filtering, and the
// forwarding into 64-item reply channels. Publishers hold back when the slowest consumer is
// half a ring behind, so neither side measures lost events. Also the publisher's own cost
// per send (p50) with 1 and with 100 subscriptions. Last, the broadcast's own bookkeeping of
// receivers waiting by callback: one send waking 100 to 10,000 of them, each of which takes the
// value and waits again, as a subscription's forwarding does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "feed/subscription.h"
#include "rt/broadcast.h"
#include "rt/runtime.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

constexpr int kPublishers = 4;
constexpr uint64_t kEvents = 100'000;
constexpr uint64_t kRing = 1024;

rt::Runtime& runtime() {
    static auto r = rt::Runtime::build(rt::RuntimeOptions{.io_threads = 1, .cheap_threads = 4});
    return *r;
}

api::RecordedEpisode episode(uint64_t i) {
    api::RecordedEpisode e;
    e.id = U128{i, i};
    e.sequence = static_cast<uint32_t>(i);
    e.actor = "agent-7";
    e.intent = 3;
    e.subject_rids = {Rid(i), Rid(i + 1)};
    e.payload.assign(140, 0x5A);
    return e;
}

api::SubscribeEvent recorded(api::RecordedEpisode e, uint64_t i) {
    return api::episode_recorded_event(std::move(e), 1'700'000'000'000'000 + i);
}

// Counts what each consumer took; publishers wait while the slowest is too far behind.
struct Progress {
    explicit Progress(size_t consumers) : taken(consumers) {}
    std::vector<std::atomic<uint64_t>> taken;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> losses{0};
    uint64_t slowest() const {
        uint64_t m = UINT64_MAX;
        for (const auto& t : taken) m = std::min(m, t.load(std::memory_order_relaxed));
        return m;
    }
    void pace() const {
        while (sent.load(std::memory_order_relaxed) > slowest() + kRing / 2 && losses.load() == 0) {
            std::this_thread::yield();
        }
    }
    void wait_all(uint64_t each) const {
        while (slowest() < each && losses.load() == 0) std::this_thread::yield();
    }
};

enum class Took : uint8_t { One, Empty, End };

// Drains a source on the cheap lane whenever it becomes ready, until its end.
template <typename Source, typename Take>
struct Drainer : std::enable_shared_from_this<Drainer<Source, Take>> {
    Drainer(Source s, Take t) : source(std::move(s)), take(std::move(t)) {}
    void arm() {
        auto self = this->shared_from_this();
        source.on_ready([self] { runtime().post(rt::Lane::Cheap, [self] { self->drain(); }); });
    }
    void drain() {
        for (;;) {
            Took t = take(source);
            if (t == Took::End) return;
            if (t == Took::Empty) break;
        }
        arm();
    }
    Source source;
    Take take;
};

template <typename Source, typename Take>
void start_drainer(Source source, Take take) {
    std::make_shared<Drainer<Source, Take>>(std::move(source), std::move(take))->arm();
}

template <typename Publish>
void publish_from_threads(Progress& p, Publish publish) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kPublishers; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = t, n = 0; i < kEvents; i += kPublishers, ++n) {
                if (n % 64 == 0) p.pace();
                publish(i);
                p.sent.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& th : threads) th.join();
}

// Baseline: the bare broadcast of pre-encoded shared bytes.
void BM_BareBroadcastFanout(benchmark::State& state) {
    const size_t consumers = state.range(0);
    for (auto _ : state) {
        auto shared = std::make_shared<Progress>(consumers);
        Progress& p = *shared;
        {
            rt::BroadcastSender<std::shared_ptr<const std::vector<uint8_t>>> tx(kRing);
            for (size_t c = 0; c < consumers; ++c) {
                start_drainer(tx.subscribe(), [shared, c](auto& rx) {
                    auto r = rx.try_recv();
                    switch (r.status) {
                        case rt::RecvStatus::Item:
                            benchmark::DoNotOptimize(r.item->get()->data());
                            shared->taken[c].fetch_add(1, std::memory_order_relaxed);
                            return Took::One;
                        case rt::RecvStatus::Lagged:
                            shared->losses++;
                            return Took::One;
                        case rt::RecvStatus::Empty:
                            return Took::Empty;
                        case rt::RecvStatus::Closed:
                            break;
                    }
                    return Took::End;
                });
            }
            auto bytes = std::make_shared<const std::vector<uint8_t>>(200, 1);
            publish_from_threads(p, [&](uint64_t) { tx.send(bytes); });
            p.wait_all(kEvents);
        }
        state.counters["lost"] = static_cast<double>(p.losses.load());
    }
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(kEvents * consumers * state.iterations()), benchmark::Counter::kIsRate);
}

// Time per send; every receiver is woken once and waits again before the next send.
void BM_BroadcastWakeAll(benchmark::State& state) {
    const size_t receivers = state.range(0);
    rt::BroadcastSender<int> tx(64);
    std::vector<rt::BroadcastReceiver<int>> rx;
    rx.reserve(receivers);
    std::vector<size_t> woken;
    woken.reserve(receivers);
    auto wait = [&](size_t i) { rx[i].on_ready([&woken, i] { woken.push_back(i); }); };
    for (size_t i = 0; i < receivers; ++i) {
        rx.push_back(tx.subscribe());
        wait(i);
    }
    for (auto _ : state) {
        woken.clear();
        tx.send(1);
        if (woken.size() != receivers) state.SkipWithError("a receiver was not woken");
        for (size_t i : woken) {
            benchmark::DoNotOptimize(rx[i].try_recv());
            wait(i);
        }
    }
    state.counters["ns_per_receiver"] = benchmark::Counter(static_cast<double>(receivers * state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

feed::ForwardingLane cheap_lane() {
    return feed::ForwardingLane{[](rt::Task t) { return runtime().post(rt::Lane::Cheap, std::move(t)); },
                                [](feed::DropReason) {}};
}

// Subscriptions whose consumers take the encoded items; returns the reply streams' drainers.
void subscribe_all(feed::ChangeFeed& feed, const std::shared_ptr<Progress>& shared, size_t consumers) {
    for (size_t c = 0; c < consumers; ++c) {
        auto outcome = feed::open_subscription(feed, {}, cheap_lane());
        start_drainer(std::move(std::get<transport::ReplyStream>(outcome).items), [shared, c](auto& rx) {
            auto r = rx.try_recv();
            if (r.status == rt::RecvStatus::Empty) return Took::Empty;
            if (r.status != rt::RecvStatus::Item) return Took::End;
            if (auto* bytes = std::get_if<transport::SharedBytes>(&*r.item)) {
                benchmark::DoNotOptimize(bytes->bytes.data());
                shared->taken[c].fetch_add(1, std::memory_order_relaxed);
            } else {
                shared->losses++;
            }
            return Took::One;
        });
    }
}

void BM_FeedFanout(benchmark::State& state) {
    const size_t consumers = state.range(0);
    for (auto _ : state) {
        auto shared = std::make_shared<Progress>(consumers);
        Progress& p = *shared;
        {
            feed::ChangeFeed feed;
            subscribe_all(feed, shared, consumers);
            publish_from_threads(p, [&](uint64_t i) { feed.publish(recorded(episode(i), i)); });
            p.wait_all(kEvents);
        }
        state.counters["lost"] = static_cast<double>(p.losses.load());
    }
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(kEvents * consumers * state.iterations()), benchmark::Counter::kIsRate);
}

// The publisher's cost of one send, from one thread: p50 over every send of the run.
void BM_FeedSendP50(benchmark::State& state) {
    const size_t consumers = state.range(0);
    constexpr uint64_t kSends = 20'000;
    std::vector<double> nanos;
    nanos.reserve(kSends);
    for (auto _ : state) {
        auto shared = std::make_shared<Progress>(consumers);
        Progress& p = *shared;
        feed::ChangeFeed feed;
        subscribe_all(feed, shared, consumers);
        nanos.clear();
        for (uint64_t i = 0; i < kSends; ++i) {
            if (i % 64 == 0) p.pace();
            auto e = episode(i);
            auto t0 = Clock::now();
            feed.publish(recorded(std::move(e), i));
            nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            p.sent.fetch_add(1, std::memory_order_relaxed);
        }
        p.wait_all(kSends);
    }
    std::nth_element(nanos.begin(), nanos.begin() + nanos.size() / 2, nanos.end());
    state.counters["send_p50_ns"] = nanos[nanos.size() / 2];
}

BENCHMARK(BM_BareBroadcastFanout)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FeedFanout)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FeedSendP50)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BroadcastWakeAll)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The conflict registry's search for a subject's newest open conflict: in a registry that has
// stored 1,000,000 decided conflicts over 100,000 subjects, against, in the same run, a registry
// that holds only the queried subject's conflicts in the same states.
#include <benchmark/benchmark.h>

#include <memory>

#include "episode/conflict_registry.h"

namespace orvanel::episode {
namespace {

constexpr uint64_t kSubjects = 100'000;
constexpr uint64_t kPerSubject = 10;
constexpr uint64_t kQueried = 4242;

// Every subject's conflicts, all decided but the queried subject's last two.
void fill(ConflictRegistry& registry, uint64_t first, uint64_t last) {
    for (uint64_t subject = first; subject < last; ++subject)
        for (uint64_t i = 0; i < kPerSubject; ++i) {
            ConflictId id = registry.open(subject, RegistryClass::B, {SessionId{}}, Micros{int64_t(i)});
            if (subject != kQueried || i < kPerSubject - 2)
                (void)registry.resolve(subject, id, {ConflictResolution::Yield{}}, Micros{100});
        }
}

ConflictRegistry& large() {
    static auto* r = [] {
        auto* out = new ConflictRegistry;
        fill(*out, 0, kSubjects);
        return out;
    }();
    return *r;
}

ConflictRegistry& alone() {
    static auto* r = [] {
        auto* out = new ConflictRegistry;
        fill(*out, kQueried, kQueried + 1);
        return out;
    }();
    return *r;
}

void any_open(benchmark::State& state, ConflictRegistry& registry) {
    for (auto _ : state) {
        auto id = registry.any_open(kQueried);
        if (!id) state.SkipWithError("no open conflict");
        benchmark::DoNotOptimize(id);
    }
}

void BM_AnyOpen_SubjectAlone(benchmark::State& state) {
    any_open(state, alone());
}
void BM_AnyOpen_MillionDecided(benchmark::State& state) {
    any_open(state, large());
}
BENCHMARK(BM_AnyOpen_SubjectAlone);
BENCHMARK(BM_AnyOpen_MillionDecided);

}  // namespace
}  // namespace orvanel::episode

// Token look-up and permission check against their floors, measured in the same run: the
// digest of the token alone, and one hash-map find of a prebuilt key.
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/blake3.h"
#include "core/hex.h"
#include "layers/policy.h"
#include "layers/token_store.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"

namespace orvanel::layers {
namespace {

std::string token(size_t i) {
    return "bench-token-" + std::to_string(i) + "-0123456789abcdef";
}

void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(bench::t_allocs - before) / static_cast<double>(state.iterations()));
}

// Floor of a look-up: BLAKE3 of the token and its 64 hex characters.
void BM_TokenDigestAlone(benchmark::State& state) {
    const std::string t = token(4242);
    std::string text(64, '\0');
    for (auto _ : state) {
        Blake3Digest d = blake3({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
        hex_lower_into(d, text.data());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_TokenDigestAlone);

// A store of 10,000 tokens loaded from its file; the principal found is copied out. Arg: its
// number of roles (a role list costs the copy one allocation).
void BM_FileTokenStoreLookup(benchmark::State& state) {
    testing::TempDir dir;
    {
        std::ofstream out(dir / "tokens.toml");
        for (size_t i = 0; i < 10'000; ++i) {
            const TokenDigest d = token_digest(token(i));
            out << "[[token]]\nhash = \"" << std::string(d.begin(), d.end()) << "\"\nprincipal = \"svc-" << i
                << "\"\nroles = [" << (state.range(0) ? "\"writer\"" : "") << "]\n";
        }
    }
    auto store = load_token_store(dir / "tokens.toml");
    if (!store || (*store)->len() != 10'000) {
        state.SkipWithError("load failed");
        return;
    }
    const std::string t = token(4242);
    const uint64_t before = bench::t_allocs;
    for (auto _ : state) benchmark::DoNotOptimize((*store)->lookup(t));
    report_allocations(state, before);
}
BENCHMARK(BM_FileTokenStoreLookup)->Arg(0)->Arg(1);

RuleMap thousand_rules() {
    std::vector<PolicyRule> rules;
    for (size_t i = 0; i < 1'000; ++i)
        rules.push_back({"principal-" + std::to_string(i), i % 2 ? "*" : "db-" + std::to_string(i), {Action::Read}});
    return build_rule_map(std::move(rules));
}

// Floor of a check: one find of a key built beforehand.
void BM_PrebuiltKeyFind(benchmark::State& state) {
    const RuleMap rules = thousand_rules();
    const std::pair<std::string, std::string> key{"principal-501", "*"};
    const uint64_t before = bench::t_allocs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&key);  // the key's hash is not hoisted out of the loop
        benchmark::DoNotOptimize(rules.find(key));
    }
    report_allocations(state, before);
}
BENCHMARK(BM_PrebuiltKeyFind);

// A principal with three roles (none "admin"); arg 0: its own rule grants, arg 1: only the
// wildcard rule does (two finds).
void BM_RbacCheck(benchmark::State& state) {
    RuleMap rules = thousand_rules();
    rules[{"*", "*"}].push_back(Action::Write);
    const RbacPolicy policy(std::move(rules));
    const Principal who{"principal-501", {"reader", "ops", "auditor"}};
    const Action action = state.range(0) == 0 ? Action::Read : Action::Write;
    const uint64_t before = bench::t_allocs;
    for (auto _ : state) benchmark::DoNotOptimize(policy.check(who, "*", action));
    report_allocations(state, before);
}
BENCHMARK(BM_RbacCheck)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvanel::layers

BENCHMARK_MAIN();

// Cost of the resume cursor check.
#include <benchmark/benchmark.h>

#include "feed/resume_cursor.h"

namespace orvanel::feed {
namespace {

void BM_VerifyResumeCursor(benchmark::State& state) {
    const auto key = new_resume_cursor_key();
    const auto cursor = mint_resume_cursor(key, ResumeCursorPayload{});
    for (auto _ : state) benchmark::DoNotOptimize(verify_resume_cursor(key, cursor));
}
BENCHMARK(BM_VerifyResumeCursor);

}  // namespace
}  // namespace orvanel::feed

BENCHMARK_MAIN();

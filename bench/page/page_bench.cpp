// Page layer costs: cache inserts below and at capacity, and sequential 100-byte appends
// against a bare memcpy into a mapped file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "page/manager.h"
#include "page/page_cache.h"
#include "support/temp_dir.h"

namespace orvanel::page {
namespace {

constexpr size_t kPages = 16384;  // the default 1 GiB cache

// Small pages: the cache's cost does not depend on the page size, and 2 x 16384 full pages
// would need 2 GiB.
std::vector<std::shared_ptr<CachedPage>> make_pages(size_t n) {
    std::vector<std::shared_ptr<CachedPage>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<CachedPage>(PageId(1, i), 1, 64));
    return out;
}

void BM_CacheInsertBelowCapacity(benchmark::State& state) {
    auto db = make_database_id("_default");
    for (auto _ : state) {
        state.PauseTiming();
        // The same 16384 entries to start from as at capacity, so that both time inserts into
        // a warm table of one size; here the capacity is far away.
        auto pages = make_pages(2 * kPages);
        auto cache = std::make_unique<PageCache>(4 * kPages);
        for (size_t i = 0; i < kPages; ++i) cache->insert({db, PageId(1, i)}, pages[i]);
        state.ResumeTiming();
        for (size_t i = kPages; i < 2 * kPages; ++i) cache->insert({db, PageId(1, i)}, pages[i]);
        state.PauseTiming();
        cache.reset();
        pages.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages));
}
BENCHMARK(BM_CacheInsertBelowCapacity)->Unit(benchmark::kMillisecond);

void BM_CacheInsertAtCapacity(benchmark::State& state) {
    auto db = make_database_id("_default");
    for (auto _ : state) {
        state.PauseTiming();
        auto pages = make_pages(2 * kPages);
        auto cache = std::make_unique<PageCache>(kPages);
        for (size_t i = 0; i < kPages; ++i) cache->insert({db, PageId(1, i)}, pages[i]);
        state.ResumeTiming();
        // Every insert now probes the ring and evicts (after a first pass of second chances).
        for (size_t i = kPages; i < 2 * kPages; ++i) cache->insert({db, PageId(1, i)}, pages[i]);
        state.PauseTiming();
        cache.reset();
        pages.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages));
}
BENCHMARK(BM_CacheInsertAtCapacity)->Unit(benchmark::kMillisecond);

constexpr size_t kRecord = 100;

void BM_Append100(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    auto pm = PageManager::with_own_cache(dir.path(), make_database_id("_default"), kPages);
    std::vector<uint8_t> rec(kRecord, 0xAB);
    for (auto _ : state) {
        auto rid = pm->append(1, rec);
        benchmark::DoNotOptimize(rid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Append100)->Iterations(1000000);

// The same appends into pages allocated beforehand: the path through cursor, cache and page
// lock without the first touch of each new page's memory.
void BM_Append100PreallocatedPages(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    auto pm = PageManager::with_own_cache(dir.path(), make_database_id("_default"), kPages);
    const uint64_t pages = (state.max_iterations * kRecord) / kPageSize + 1;
    for (uint64_t i = 0; i < pages; ++i)
        if (!pm->allocate_page(1, kPageSize)) state.SkipWithError("cannot allocate");
    std::vector<uint8_t> rec(kRecord, 0xAB);
    for (auto _ : state) {
        auto rid = pm->append(1, rec);
        benchmark::DoNotOptimize(rid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Append100PreallocatedPages)->Iterations(1000000);

void BM_MemcpyMapped100(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    constexpr uint64_t kLen = uint64_t{256} << 20;
    auto file = fs::File::open(dir / "plain", fs::OpenMode::Create);
    if (!file || !file->allocate(0, kLen)) state.SkipWithError("cannot make the file");
    auto map = fs::Mapping::map(*file, kLen, true);
    if (!map) state.SkipWithError("cannot map the file");
    std::vector<uint8_t> rec(kRecord, 0xAB);
    uint64_t at = 0;
    for (auto _ : state) {
        if (at + kRecord > kLen) at = 0;
        std::memcpy(map->data() + at, rec.data(), kRecord);
        benchmark::ClobberMemory();
        at += kRecord;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_MemcpyMapped100);

}  // namespace
}  // namespace orvanel::page

BENCHMARK_MAIN();

// Single-create latency while a background job runs: p50 and p99 of creates made while the
// deferred vector rebuild or the structural repair works through a large store, against the
// same creates on the idle database.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/jobs/hnsw_rebuild.h"
#include "engine/file/jobs/structural_repair.h"
#include "engine/file/open.h"
#include "engine/file/ops/record_ops.h"
#include "index/index_file.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "support/temp_dir.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

constexpr uint64_t kBlobs = 30'000;
constexpr uint64_t kNodes = 150'000;
constexpr size_t kIdleCreates = 3'000;
// While a job runs, creates go on until it ends so that its whole run is sampled.
constexpr size_t kMaxCreates = 50'000;
const std::string kName = "bench";

// The constructor fills the folder, checkpoints it and lets its database go, so each measurement
// opens the folder itself. The folder and the environment are declared first because open() uses
// both.
struct Store {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env{{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0"}};
    fs::Path root() const { return dir.path() / kName; }

    Store() {
        log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
        auto db = open();
        std::vector<store::RawRecord> batch;
        // Writes the pending records as one batch and empties it for reuse. A failed write aborts,
        // since a partly filled store would make the timings meaningless.
        auto flush = [&] {
            if (!db->records->write_batch(batch, "engine", 0)) std::abort();
            batch.clear();
        };
        for (uint64_t i = 0; i < kBlobs; ++i) {
            std::vector<uint8_t> body(64 * 4);
            for (size_t d = 0; d < 64; ++d) {
                // Values come from a formula, so every run stores the same vectors, each value at
                // least 0 and below 1. For i = 1 and d = 2 it is (31 + 14) % 101 / 101, about
                // 0.446.
                const float v = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f;
                std::memcpy(body.data() + d * 4, &v, 4);
            }
            RecordHeader h;
            h.kind = RecordKind::VectorBlob;
            batch.push_back({h, body});
            if (batch.size() == 1000) flush();
        }
        for (uint64_t i = 0; i < kNodes; ++i) {
            std::vector<TypedProperty> props{{"id", "n-" + std::to_string(i)}, {"group", int64_t(i % 97)}};
            RecordHeader h;
            h.kind = RecordKind::Node;
            batch.push_back({h, wire::build_stored_body(RecordKind::Node, props, std::vector<uint8_t>(32, 7)).value()});
            if (batch.size() == 1000) flush();
        }
        // Writes whatever is left over. Both counts are multiples of 1000, so the batch is empty
        // here, but other counts would leave a remainder.
        flush();
        if (!db->records->checkpoint()) std::abort();
    }
    std::shared_ptr<Database> open() {
        return open_database({.data_dir = dir.path(),
                              .name = kName,
                              .page_cache_bytes = uint64_t{256} << 20,
                              .context = {.env = &env}})
            .value();
    }
    // Must run while no database is open on the folder. Results are ignored because a file may
    // already be gone. The records themselves stay, so the indexes can be built again from them.
    void lose_indexes() {
        for (auto f :
             {data_folder::kRidUuidManifestFile, data_folder::kEdgeAdjManifestFile, data_folder::kCountSnapshotFile,
              data_folder::kPropertyManifestFile, data_folder::kPropertySnapshotFile, data_folder::kHnswManifestFile})
            (void)fs::remove_file(root() / "indexes" / std::string(f));
        (void)fs::remove_file(root() / "paged-records" /
                              page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize));
    }
};

// Built on first use and shared by the three benchmarks, so the creates of one go into the folder
// that the next one opens.
Store& store() {
    static Store s;
    return s;
}

enum class Job { None, VectorRebuild, StructuralRepair };

// Creates one node after another: kIdleCreates on the idle database, else while `running` holds
// (at least 200, at most kMaxCreates); reports p50, p99, p99.9 and the maximum in microseconds.
void measure(benchmark::State& state, Job job) {
    auto& s = store();
    for (auto _ : state) {
        // Removing the index files, opening the database and starting the worker stay outside the
        // measured time. The idle case takes the same steps, so all three start from the same kind
        // of store.
        state.PauseTiming();
        s.lose_indexes();
        auto db = s.open();
        std::atomic<bool> running{true};
        // The worker captures the database and the flag by reference, so it has to be joined
        // before either goes away. It clears the flag last, which is what ends the create loop.
        std::thread worker([&] {
            if (job == Job::VectorRebuild) hnsw_rebuild_job(*db, EngineSettings::from_env(s.env));
            if (job == Job::StructuralRepair)
                structural_repair_pass(*db, db->repair_flags, EngineSettings::from_env(s.env));
            running = false;
        });
        // With no job the thread has nothing to do, so it is joined before the creates start. The
        // later joinable() test then skips a second join.
        if (job == Job::None) worker.join();
        state.ResumeTiming();
        std::vector<double> us;
        CreateRecordInput input;
        input.header.kind = RecordKind::Node;
        input.body.assign(64, 'b');
        const size_t most = job == Job::None ? kIdleCreates : kMaxCreates;
        // If a job ends during the 150th create, the loop still goes on to 200, so the percentiles
        // have enough samples. The idle case ignores the flag and stops at exactly kIdleCreates.
        while (us.size() < most && (us.size() < 200 || job == Job::None || running)) {
            input.properties = {{"id", "late-" + std::to_string(us.size())}, {"group", int64_t{5}}};
            // Each create is clocked on its own because percentiles need single latencies. The
            // properties are built before the clock starts and so are not counted.
            const auto t0 = std::chrono::steady_clock::now();
            if (!create_record_with_properties(*db, input)) std::abort();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        state.PauseTiming();
        // Has to be read before the join, because by then the worker has cleared the flag. With a
        // job, 1 means it was still running when the creates stopped, so its later part was not
        // sampled. The idle case reports 1 regardless.
        const bool overlapped = job == Job::None || running;
        if (worker.joinable()) worker.join();
        std::sort(us.begin(), us.end());
        state.counters["creates"] = static_cast<double>(us.size());
        // The samples are sorted, so a percentile is an index: 3000 samples give 1500, 2970 and
        // 2997. The loop's minimum of 200 keeps the vector from being empty and gives 100, 198 and
        // 199.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
        state.counters["p999_us"] = us[us.size() * 999 / 1000];
        state.counters["max_us"] = us.back();
        state.counters["job_outlasted"] = overlapped ? 1 : 0;
        db.reset();
        state.ResumeTiming();
    }
}

void BM_CreatesIdle(benchmark::State& state) {
    measure(state, Job::None);
}
void BM_CreatesDuringVectorRebuild(benchmark::State& state) {
    measure(state, Job::VectorRebuild);
}
void BM_CreatesDuringStructuralRepair(benchmark::State& state) {
    measure(state, Job::StructuralRepair);
}
// One iteration already holds thousands of creates, and more would repeat the open and the whole
// job. Wall-clock time is used because the job works on another thread.
BENCHMARK(BM_CreatesIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreatesDuringVectorRebuild)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreatesDuringStructuralRepair)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel::engine
BENCHMARK_MAIN();

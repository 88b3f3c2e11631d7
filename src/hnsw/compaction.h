// Background compaction: a periodic pass that rebuilds the graph from its live nodes so that
// tombstoned nodes leave it, while inserts, deletes and searches go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/file.h"
#include "core/thread_annotations.h"
#include "hnsw/graph.h"
#include "rt/runtime.h"

namespace orvanel::hnsw {

inline constexpr std::string_view kCompactionMarkerText = "in-progress";
inline constexpr uint64_t kCompactionSeed = 0xC04C0C4C;

// What a pass builds its new graph with (never a codec: rebuilt nodes keep plain f32 values).
struct RebuildParams {
    uint64_t m = 16;
    uint64_t ef_construction = 64;
    uint64_t ef_search = 32;
    uint64_t seed = kCompactionSeed;
    uint16_t dims = 0;
    DistanceMetric metric = kMetricCosine;
};

class HnswCompactor {
public:
    HnswCompactor(std::optional<fs::Path> index_folder, std::shared_ptr<Hnsw> hnsw, RebuildParams params);

    // One pass: writes the marker, and when the live graph holds tombstoned nodes rebuilds it
    // from its live nodes through a mirror that receives inserts and deletes made meanwhile,
    // then adopts the mirror; removes the marker. Marker failures are ignored.
    void compact_once();
    bool marker_exists() const;  // false without a folder
    void remove_marker() const;  // failures ignored

    RebuildParams params() const;
    const std::shared_ptr<Hnsw>& hnsw() const { return hnsw_; }
    const std::optional<fs::Path>& index_folder() const { return index_folder_; }

private:
    void write_marker() const;

    const std::optional<fs::Path> index_folder_;
    const std::shared_ptr<Hnsw> hnsw_;
    mutable SharedMutex params_mu_;
    RebuildParams params_ GUARDED_BY(params_mu_);
};

// The running task of one index. Dropping it sets the stop flag and stops the timer: no pass
// starts afterwards; a running pass finishes.
struct CompactionHandle {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    rt::TaskHandle task;

    CompactionHandle() = default;
    CompactionHandle(CompactionHandle&&) noexcept = default;
    CompactionHandle& operator=(CompactionHandle&&) noexcept = default;
    ~CompactionHandle() {
        if (stop_flag) stop_flag->store(true);
    }
};

// Runs compact_once every `interval` (> 0) on the runtime's blocking lane, the first pass one
// interval from now; passes never overlap, and a pass that outlasts the interval is followed at
// once by the next, the one after one interval later.
CompactionHandle spawn_compaction_task(rt::Runtime& runtime, std::shared_ptr<HnswCompactor> compactor,
                                       rt::Duration interval);

}  // namespace orvanel::hnsw

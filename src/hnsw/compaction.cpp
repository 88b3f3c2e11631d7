// The compaction pass, its marker file and its periodic task.
#include "hnsw/compaction.h"

#include "core/bytes.h"
#include "core/data_folder_names.h"

namespace orvanel::hnsw {

HnswCompactor::HnswCompactor(std::optional<fs::Path> index_folder, std::shared_ptr<Hnsw> hnsw, RebuildParams params)
    : index_folder_(std::move(index_folder)), hnsw_(std::move(hnsw)), params_(params) {}

RebuildParams HnswCompactor::params() const {
    SharedLock lock(params_mu_);
    return params_;
}

bool HnswCompactor::marker_exists() const {
    return index_folder_ && fs::path_exists(*index_folder_ / data_folder::kCompactionMarkerFile);
}

void HnswCompactor::remove_marker() const {
    if (index_folder_) (void)fs::remove_file(*index_folder_ / data_folder::kCompactionMarkerFile);
}

void HnswCompactor::write_marker() const {
    if (!index_folder_) return;
    (void)fs::create_dirs(*index_folder_);
    auto file = fs::File::open(*index_folder_ / data_folder::kCompactionMarkerFile, fs::OpenMode::CreateTruncate);
    if (file) (void)file->write_all_at(as_bytes(kCompactionMarkerText), 0);
}

void HnswCompactor::compact_once() {
    // A marker left by a pass that did not finish needs nothing beyond this rewrite.
    (void)marker_exists();
    write_marker();
    uint64_t total = hnsw_->len();
    std::vector<LiveNode> first = hnsw_->live_nodes();
    if (first.size() == total) {
        remove_marker();
        return;
    }
    RebuildParams p = params();
    HnswParams hp;
    hp.m = p.m;
    hp.ef_construction = p.ef_construction;
    hp.ef_search = p.ef_search;
    hp.seed = p.seed;
    hp.dims = p.dims;
    hp.metric = p.metric;
    auto rebuilt = std::make_shared<Hnsw>(hp);
    hnsw_->set_mirror(rebuilt);
    first = hnsw_->live_nodes();
    for (LiveNode& node : first) {
        // A mirrored insert of the same id may land at any moment: it holds the newer vector,
        // so the copy goes in only while the id is absent, decided under the rebuilt graph's lock.
        if (!rebuilt->insert_if_absent(node.id, node.header, std::move(node.values))) continue;
        // A delete that ran before the copy found nothing to mark in the mirror; the live graph
        // shows it (the delete marks the live graph first).
        if (!hnsw_->is_live(node.id)) rebuilt->delete_node(node.id);
    }
    // Replace the live nodes and drop the mirror in one step, so inserts and deletes made up to
    // this moment are in the result and later ones land in the replaced graph.
    hnsw_->adopt_mirror();
    remove_marker();
}

CompactionHandle spawn_compaction_task(rt::Runtime& runtime, std::shared_ptr<HnswCompactor> compactor,
                                       rt::Duration interval) {
    CompactionHandle handle;
    handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
    handle.task = runtime.spawn_interval(interval, interval, rt::TickSchedule::Rate, rt::Lane::Blocking,
                                         [stop = handle.stop_flag, compactor = std::move(compactor)] {
                                             if (!stop->load()) compactor->compact_once();
                                         });
    return handle;
}

}  // namespace orvanel::hnsw

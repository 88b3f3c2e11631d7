// Node ids, their claims and the pins of edges placed through claimed ids.
#include "graph/node_ids.h"

#include "core/log.h"
#include "graph/adjacency.h"

namespace orvanel::graph {
namespace {

// abseil's string maps look up by its own string_view type.
absl::string_view key(std::string_view s) {
    return absl::string_view(s.data(), s.size());
}

}  // namespace

void NodeIds::insert(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    std::unique_lock lock(mu_);
    auto it = ids_.find(key(uuid));
    if (it == ids_.end()) {
        // A claimed id always names a node; one replayed without it is claimed all the same.
        if (first_.contains(key(uuid))) claim_locked(uuid, rid);
        ids_.emplace(std::string(uuid), rid);
        return;
    }
    if (it->second == rid) return;
    if (!first_.contains(key(uuid))) {
        claim_locked(uuid, it->second);
        first_.emplace(std::string(uuid), it->second);
    }
    claim_locked(uuid, rid);
    it->second = rid;
}

void NodeIds::release(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    std::unique_lock lock(mu_);
    auto it = ids_.find(key(uuid));
    if (it == ids_.end() || it->second != rid || first_.contains(key(uuid))) return;
    claim_locked(uuid, rid);
    first_.emplace(std::string(uuid), rid);
}

void NodeIds::restore(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    std::unique_lock lock(mu_);
    if (!first_.empty() && first_.contains(key(uuid))) return;
    auto [it, inserted] = ids_.try_emplace(std::string(uuid), rid);
    if (!inserted && it->second < rid) it->second = rid;
}

std::optional<NodeIds::Named> NodeIds::resolve(std::string_view uuid) const {
    std::shared_lock lock(mu_);
    auto it = ids_.find(key(uuid));
    if (it == ids_.end()) return std::nullopt;
    return Named{it->second, !first_.empty() && first_.contains(key(uuid))};
}

std::optional<Rid> NodeIds::resolve_unpinned(std::string_view uuid) const {
    std::shared_lock lock(mu_);
    if (!first_.empty()) {
        if (auto first = first_.find(key(uuid)); first != first_.end()) return first->second;
    }
    auto it = ids_.find(key(uuid));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

uint64_t NodeIds::size() const {
    std::shared_lock lock(mu_);
    return ids_.size();
}

std::optional<std::pair<Rid, Rid>> NodeIds::pinned(Rid edge) const {
    if (!any_pins_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(pins_mu_);
    auto it = pins_.find(edge.raw());
    if (it == pins_.end()) return std::nullopt;
    return it->second;
}

void NodeIds::placed(Rid edge, Rid source, Rid target, bool claimed) {
    if (!claimed) return unplaced(edge);
    std::lock_guard lock(pins_mu_);
    auto [it, inserted] = pins_.try_emplace(edge.raw(), source, target);
    if (!inserted) {
        if (it->second == std::pair{source, target}) return;
        it->second = {source, target};
    }
    any_pins_.store(true, std::memory_order_release);
    write_pin_locked(edge, std::pair{source, target});
}

void NodeIds::unplaced(Rid edge) {
    // An edge never pinned is the common case: no lock, nothing written.
    if (!any_pins_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(pins_mu_);
    if (pins_.erase(edge.raw()) == 0) return;
    write_pin_locked(edge, std::nullopt);
}

void NodeIds::load_claim(std::string_view uuid, Rid node) {
    if (uuid.empty()) return;
    std::unique_lock lock(mu_);
    first_.try_emplace(std::string(uuid), node);
    ids_.insert_or_assign(std::string(uuid), node);
}

void NodeIds::load_pin(Rid edge, Rid source, Rid target) {
    std::lock_guard lock(pins_mu_);
    pins_.insert_or_assign(edge.raw(), std::pair{source, target});
    any_pins_.store(true, std::memory_order_release);
}

void NodeIds::load_unpin(Rid edge) {
    std::lock_guard lock(pins_mu_);
    pins_.erase(edge.raw());
}

uint64_t NodeIds::claimed_count() const {
    std::shared_lock lock(mu_);
    return first_.size();
}

uint64_t NodeIds::pinned_count() const {
    std::lock_guard lock(pins_mu_);
    return pins_.size();
}

void NodeIds::attach(std::shared_ptr<EndpointSink> sink) {
    std::lock_guard lock(sink_mu_);
    sink_ = std::move(sink);
}

std::shared_ptr<EndpointSink> NodeIds::sink() const {
    std::lock_guard lock(sink_mu_);
    return sink_;
}

void NodeIds::claim_locked(std::string_view uuid, Rid node) {
    auto log = sink();
    if (!log) return;
    if (auto written = log->claim(uuid, node); !written) {
        log::warn(kGraphLogTarget,
                  "edge endpoints: claim append failed; an unclean stop may move edges named by this id",
                  {{"db", db_}, {"error", written.error().display()}, {"rid", node.raw()}});
    }
}

void NodeIds::write_pin_locked(Rid edge, std::optional<std::pair<Rid, Rid>> ends) {
    auto log = sink();
    if (!log) return;
    auto written = ends ? log->pin(edge, ends->first, ends->second) : log->unpin(edge);
    if (!written) {
        log::warn(kGraphLogTarget, "edge endpoints: pin append failed; an unclean stop may move this edge",
                  {{"db", db_}, {"error", written.error().display()}, {"edge_rid", edge.raw()}});
    }
}

}  // namespace orvanel::graph

// Node ids, their claims, the pins of edges placed through claimed ids, and the entries written
// ahead of a write's record.
#include "graph/node_ids.h"

#include <absl/hash/hash.h>

#include <algorithm>

#include "core/log.h"
#include "graph/adjacency.h"

namespace orvanel::graph {
namespace {

// abseil's string maps look up by its own string_view type.
absl::string_view uuid_key(std::string_view s) {
    return absl::string_view(s.data(), s.size());
}

// Many ids share a gate, so a gate lock stands for every id that hashes to it. The hash is stable
// only within one process, so gate numbers must not be stored.
uint32_t gate_of(std::string_view uuid) {
    return static_cast<uint32_t>(absl::HashOf(uuid) % NodeIds::kGates);
}

}  // namespace

// Nulling the other's ids_ makes its release() return at once, so each gate is unlocked by one
// owner only.
NodeIds::IdLocks::IdLocks(IdLocks&& other) noexcept
    : ids_(std::exchange(other.ids_, nullptr)), held_(std::move(other.held_)) {}

// The gates already held are released before the other's are taken over; without the self check an
// assignment to itself would drop its own locks.
NodeIds::IdLocks& NodeIds::IdLocks::operator=(IdLocks&& other) noexcept {
    if (this != &other) {
        release();
        ids_ = std::exchange(other.ids_, nullptr);
        held_ = std::move(other.held_);
    }
    return *this;
}

void NodeIds::IdLocks::release() {
    if (!ids_) return;
    // Each entry is (gate, exclusive), and the flag picks the matching unlock. Gates go back in
    // the reverse of the order they were taken in.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (it->second) {
            ids_->gates_[it->first].unlock();
        } else {
            ids_->gates_[it->first].unlock_shared();
        }
    }
    held_.clear();
    ids_ = nullptr;
}

NodeIds::IdLocks NodeIds::lock_ids(const std::vector<std::string_view>& exclusive,
                                   const std::vector<std::string_view>& shared) {
    IdLocks locks;
    for (std::string_view uuid : exclusive)
        if (!uuid.empty()) locks.held_.emplace_back(gate_of(uuid), true);
    for (std::string_view uuid : shared)
        if (!uuid.empty()) locks.held_.emplace_back(gate_of(uuid), false);
    if (locks.held_.empty()) return locks;
    // One entry per gate, exclusive first, in gate order: every writer takes them in one order.
    std::sort(locks.held_.begin(), locks.held_.end(), [](const auto& a, const auto& b) {
        // With gate 5 exclusive and gates 5 and 2 shared, the sort gives (2, shared), (5,
        // exclusive), (5, shared), and unique keeps the first two. Were gate 5 kept twice, the
        // thread would block on itself.
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    locks.held_.erase(std::unique(locks.held_.begin(), locks.held_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      locks.held_.end());
    for (const auto& [gate, alone] : locks.held_) {
        if (alone) {
            gates_[gate].lock();
        } else {
            gates_[gate].lock_shared();
        }
    }
    locks.ids_ = this;
    return locks;
}

// The answer is per gate, not per id: it is also true for another id on a held gate, and it does
// not tell shared from exclusive.
bool NodeIds::covers(const IdLocks& locks, std::string_view uuid) {
    const uint32_t gate = gate_of(uuid);
    return std::ranges::any_of(locks.held_, [&](const auto& h) { return h.first == gate; });
}

// Runs before the commit and leaves ids_ alone; insert() changes the holder afterwards. If record
// 7 holds the id and the write brings record 9, a claim for 7 is logged, claims_ gets {7, 7} and
// ahead names 9 as claimed, while other callers still resolve the id to 7.
Status NodeIds::contest_ahead(std::string_view uuid, Rid rid, Ahead& ahead) {
    if (uuid.empty()) return {};
    if (auto it = ahead.names.find(uuid_key(uuid)); it != ahead.names.end()) {
        // A second node of one write with this id: the index steps claim it after the commit,
        // and its earlier holder never stood without the later one.
        if (it->second.node != rid) it->second = {rid, true};
        return {};
    }
    Lock lock(mu_);
    auto it = ids_.find(uuid_key(uuid));
    const bool claimed = !claims_.empty() && claims_.contains(uuid_key(uuid));
    if (it == ids_.end() || it->second == rid) {
        ahead.names.emplace(std::string(uuid), Named{rid, claimed});
        return {};
    }
    if (!claimed) {
        // The claim is written before claims_ learns of it, so that after a failed write the next
        // attempt writes it again.
        ORVANEL_TRY(write_claim_locked(uuid, it->second));
        ahead.wrote = true;
        claims_.emplace(std::string(uuid), Claimed{it->second, it->second});
    }
    ahead.names.emplace(std::string(uuid), Named{rid, true});
    return {};
}

// Logs the node being let go as the id's last holder, unless the log already has it as that. With
// claims_ at {7, 7} and 9 as the holder, a claim for 9 is written and the entry becomes {7, 9};
// the first holder never changes here. An id the same write has already named is skipped.
Status NodeIds::release_ahead(std::string_view uuid, Rid rid, Ahead& ahead) {
    if (uuid.empty() || ahead.names.contains(uuid_key(uuid))) return {};
    Lock lock(mu_);
    auto it = ids_.find(uuid_key(uuid));
    if (it == ids_.end() || it->second != rid) return {};
    auto c = claims_.find(uuid_key(uuid));
    if (c == claims_.end() || c->second.recorded != rid) {
        ORVANEL_TRY(write_claim_locked(uuid, rid));
        ahead.wrote = true;
        if (c == claims_.end()) {
            claims_.emplace(std::string(uuid), Claimed{rid, rid});
        } else {
            c->second.recorded = rid;
        }
    }
    ahead.names.emplace(std::string(uuid), Named{rid, true});
    return {};
}

std::optional<NodeIds::Named> NodeIds::resolve_ahead(std::string_view uuid, const Ahead& ahead) const {
    // The write's own names come first, since ids_ does not have them until insert().
    if (auto it = ahead.names.find(uuid_key(uuid)); it != ahead.names.end()) return it->second;
    return resolve(uuid);
}

Status NodeIds::pin_ahead(Rid edge, Rid source, Rid target, int64_t version, Ahead& ahead) {
    const Pinned want{source, target, version};
    Lock lock(pins_mu_);
    auto it = pins_.find(edge.raw());
    // An equal pin needs neither a log entry nor an undo step.
    if (it != pins_.end() && it->second == want) return {};
    ORVANEL_TRY(write_pin_locked(edge, want));
    ahead.wrote = true;
    // The old pin must be copied out before insert_or_assign overwrites it; nullopt records that
    // the edge had none.
    ahead.replaced_pins.emplace_back(edge.raw(), it == pins_.end() ? std::nullopt : std::optional<Pinned>(it->second));
    pins_.insert_or_assign(edge.raw(), want);
    any_pins_.store(true, std::memory_order_release);
    return {};
}

// Puts back only the pins in memory: claims and entries already appended to the log stay.
void NodeIds::undo(const Ahead& ahead) {
    if (ahead.replaced_pins.empty()) return;
    Lock lock(pins_mu_);
    // Newest first, because one edge may have been pinned twice: after A became B and then C, the
    // list holds A, B, and only the reverse walk ends at A.
    for (auto it = ahead.replaced_pins.rbegin(); it != ahead.replaced_pins.rend(); ++it) {
        if (it->second) {
            pins_.insert_or_assign(it->first, *it->second);
        } else {
            pins_.erase(it->first);
        }
    }
}

void NodeIds::insert(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    Lock lock(mu_);
    auto it = ids_.find(uuid_key(uuid));
    if (it == ids_.end()) {
        ids_.emplace(std::string(uuid), rid);
        return;
    }
    if (it->second == rid) return;
    if (claims_.empty() || !claims_.contains(uuid_key(uuid))) {
        // Not written ahead: the write's own earlier record held the id.
        if (auto written = write_claim_locked(uuid, it->second); !written)
            warn_failed(written.error(), "claim", it->second.raw());
        claims_.emplace(std::string(uuid), Claimed{it->second, it->second});
    }
    // The newest node takes the id, but recorded keeps the last holder the log knows; release() or
    // a log rewrite brings it up to date.
    it->second = rid;
}

// The ids_ entry stays, so the id goes on resolving to the released node. When release_ahead() has
// run for it, recorded already equals rid and nothing is written.
void NodeIds::release(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    Lock lock(mu_);
    auto it = ids_.find(uuid_key(uuid));
    if (it == ids_.end() || it->second != rid) return;
    auto c = claims_.find(uuid_key(uuid));
    if (c != claims_.end() && c->second.recorded == rid) return;
    if (auto written = write_claim_locked(uuid, rid); !written) warn_failed(written.error(), "claim", rid.raw());
    if (c == claims_.end()) {
        claims_.emplace(std::string(uuid), Claimed{rid, rid});
    } else {
        c->second.recorded = rid;
    }
}

void NodeIds::restore(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    Lock lock(mu_);
    auto [it, inserted] = ids_.try_emplace(std::string(uuid), rid);
    // The highest record id wins, so the order of calls does not matter: 9 then 7 leaves 9, as
    // does 7 then 9. Unlike insert(), a change of holder here makes no claim.
    if (!inserted && it->second < rid) it->second = rid;
}

std::optional<NodeIds::Named> NodeIds::resolve(std::string_view uuid) const {
    SharedLock lock(mu_);
    auto it = ids_.find(uuid_key(uuid));
    if (it == ids_.end()) return std::nullopt;
    // Both maps are read under one lock, so the holder and its claimed flag belong together.
    return Named{it->second, !claims_.empty() && claims_.contains(uuid_key(uuid))};
}

std::optional<Rid> NodeIds::resolve_unpinned(std::string_view uuid) const {
    SharedLock lock(mu_);
    if (!claims_.empty()) {
        // A claimed id gives its first holder, not its present one: with 7 first and 9 now,
        // resolve() gives 9 and this gives 7. An edge placed through a claimed id gets a pin, so
        // one without a pin dates from the first holder.
        if (auto c = claims_.find(uuid_key(uuid)); c != claims_.end()) return c->second.first;
    }
    auto it = ids_.find(uuid_key(uuid));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

uint64_t NodeIds::size() const {
    SharedLock lock(mu_);
    return ids_.size();
}

std::optional<std::pair<Rid, Rid>> NodeIds::pinned(Rid edge) const {
    // The flag spares the mutex while no pin has been made. Erasing pins does not clear it, so
    // true does not mean that a pin is left.
    if (!any_pins_.load(std::memory_order_acquire)) return std::nullopt;
    Lock lock(pins_mu_);
    auto it = pins_.find(edge.raw());
    if (it == pins_.end()) return std::nullopt;
    return std::pair{it->second.source, it->second.target};
}

void NodeIds::placed(Rid edge, Rid source, Rid target, bool claimed, int64_t version) {
    // An edge placed through unclaimed ids needs no pin, and one left from an earlier placement
    // has to go.
    if (!claimed) return unplaced(edge);
    const Pinned want{source, target, version};
    Lock lock(pins_mu_);
    auto [it, inserted] = pins_.try_emplace(edge.raw(), want);
    if (!inserted) {
        if (it->second == want) return;  // written ahead
        it->second = want;
    }
    any_pins_.store(true, std::memory_order_release);
    if (auto written = write_pin_locked(edge, want); !written) warn_failed(written.error(), "pin", edge.raw());
}

void NodeIds::unplaced(Rid edge) {
    // An edge never pinned is the common case: no lock, nothing written.
    if (!any_pins_.load(std::memory_order_acquire)) return;
    Lock lock(pins_mu_);
    if (pins_.erase(edge.raw()) == 0) return;
    auto log = sink();
    if (!log) return;
    // The pin names the old version: an open leaves it out even if this never reaches the disk.
    if (auto written = log->unpin(edge); !written) warn_failed(written.error(), "unpin", edge.raw());
}

// Unlike unplaced(), writes no unpin entry; the pin drops out of the log at the next rewrite,
// which is built from pins_.
void NodeIds::forget(Rid edge) {
    if (!any_pins_.load(std::memory_order_acquire)) return;
    Lock lock(pins_mu_);
    if (pins_.erase(edge.raw()) > 0) shrink(pins_);
}

void NodeIds::load_claim(std::string_view uuid, Rid node) {
    if (uuid.empty()) return;
    Lock lock(mu_);
    // The first claim loaded for an id fixes its first holder, and later ones can only raise
    // recorded. Claims must therefore come in log order: 7 then 9 gives {7, 9}, but 9 then 7 would
    // give {9, 9}.
    auto [c, first] = claims_.try_emplace(std::string(uuid), Claimed{node, node});
    if (!first && c->second.recorded < node) c->second.recorded = node;
    auto [it, inserted] = ids_.try_emplace(std::string(uuid), node);
    if (!inserted && it->second < node) it->second = node;
}

void NodeIds::load_pin(Rid edge, Rid source, Rid target, int64_t version) {
    Lock lock(pins_mu_);
    // The last entry for an edge wins, so pins and unpins must be loaded in the order they were
    // written.
    pins_.insert_or_assign(edge.raw(), Pinned{source, target, version});
    any_pins_.store(true, std::memory_order_release);
}

void NodeIds::load_unpin(Rid edge) {
    Lock lock(pins_mu_);
    pins_.erase(edge.raw());
}

uint64_t NodeIds::claimed_count() const {
    SharedLock lock(mu_);
    return claims_.size();
}

uint64_t NodeIds::pinned_count() const {
    Lock lock(pins_mu_);
    return pins_.size();
}

// Claims and pins made before this call are not passed on here; a rewrite hands the new sink the
// whole of both maps.
void NodeIds::attach(std::shared_ptr<EndpointSink> sink) {
    Lock lock(sink_mu_);
    sink_ = std::move(sink);
}

Result<bool> NodeIds::rewrite_log(const std::function<bool(Rid)>& live,
                                  const std::function<bool(std::string_view)>& carried, bool force) {
    auto log = sink();
    if (!log || (!force && !log->past_bound())) return false;
    // Both locks: no claim or pin is written meanwhile, so the new file holds all of them.
    Lock lock(mu_);
    Lock pins(pins_mu_);
    LiveEndpoints out;
    std::vector<std::string> gone;
    out.claims.reserve(claims_.size());
    for (const auto& [uuid, c] : claims_) {
        auto it = ids_.find(uuid);
        const Rid holder = it == ids_.end() ? c.recorded : it->second;
        // The callbacks run with both locks held, so they must not call back into methods that
        // take either. A claim is dropped only when its first holder and its present one are both
        // not live and the id is not carried.
        if (!live(c.first) && !live(holder) && !carried(uuid)) {
            gone.push_back(uuid);
            continue;
        }
        out.claims.emplace_back(uuid, c.first);
        // The first holder goes before the present one because load_claim() relies on that order;
        // a single entry does when they are the same.
        if (holder != c.first) out.claims.emplace_back(uuid, holder);
    }
    out.pins.reserve(pins_.size());
    for (const auto& [edge, p] : pins_) out.pins.push_back({Rid(edge), p.source, p.target, p.version});
    // On an error or false the old log stays in force, which is why claims_ is still untouched and
    // the dropped ids were only collected.
    ORVANEL_ASSIGN(const bool rewritten, log->rewrite(out));
    if (!rewritten) return false;
    // What the file now says: the dropped ids are claimed no more, the others' last holder is
    // logged.
    for (const std::string& uuid : gone) claims_.erase(uuid);
    for (auto& [uuid, c] : claims_) {
        auto it = ids_.find(uuid);
        if (it != ids_.end()) c.recorded = it->second;
    }
    shrink(claims_);
    shrink(pins_);
    return true;
}

// Callers may hold mu_ or pins_mu_, so sink_mu_ is taken last and nothing else is locked under it.
// The returned pointer keeps the sink alive even if attach() replaces it meanwhile.
std::shared_ptr<EndpointSink> NodeIds::sink() const {
    Lock lock(sink_mu_);
    return sink_;
}

Status NodeIds::write_claim_locked(std::string_view uuid, Rid node) {
    auto log = sink();
    // Having no sink counts as success, so claims are still tracked in memory.
    if (!log) return {};
    return log->claim(uuid, node);
}

Status NodeIds::write_pin_locked(Rid edge, const Pinned& pin) {
    auto log = sink();
    if (!log) return {};
    return log->pin(edge, pin.source, pin.target, pin.version);
}

// For the steps that return no status: the change in memory stands and the failed append is only
// reported.
void NodeIds::warn_failed(const EngineError& error, std::string_view what, uint64_t rid) const {
    log::warn(
        kGraphLogTarget,
        "edge endpoints: " + std::string(what) + " append failed; an unclean stop may move edges named by this id",
        {{"db", db_}, {"error", error.display()}, {"rid", rid}});
}

}  // namespace orvanel::graph

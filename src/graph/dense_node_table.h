// Node record ids to the dense u32 ids that frozen snapshots store, shared by both directions.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::graph {

inline constexpr uint64_t kDenseIdSpace = uint64_t{1} << 32;

class DenseNodeTable {
public:
    // `id_space` is the number of ids that may be handed out; only tests lower it.
    explicit DenseNodeTable(uint64_t id_space = kDenseIdSpace) : id_space_(id_space) {}

    std::optional<uint32_t> find(Rid rid) const {
        auto it = ids_.find(rid.raw());
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    // Asks the cache for what find(rid) will read.
    void prefetch(Rid rid) const { ids_.prefetch(rid.raw()); }
    // The rid's id, handing out the next one when the rid is new. Ids are never reused.
    Result<uint32_t> assign(Rid rid);

    uint64_t size() const { return rids_.size(); }
    const std::vector<Rid>& rids() const { return rids_; }

private:
    uint64_t id_space_;
    std::vector<Rid> rids_;
    absl::flat_hash_map<uint64_t, uint32_t> ids_;
};

}  // namespace orvanel::graph

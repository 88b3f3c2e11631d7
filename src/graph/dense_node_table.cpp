// Dense id hand-out.
#include "graph/dense_node_table.h"

namespace orvanel::graph {

// Gives a new rid its index in rids_ as id; a full id space refuses new rids, while known ones
// still resolve.
Result<uint32_t> DenseNodeTable::assign(Rid rid) {
    auto it = ids_.find(rid.raw());
    if (it != ids_.end()) return it->second;
    if (rids_.size() >= id_space_) return fail(EngineError::codec("read-view dense node id space exceeded u32"));
    auto id = static_cast<uint32_t>(rids_.size());
    rids_.push_back(rid);
    ids_.emplace(rid.raw(), id);
    return id;
}

}  // namespace orvanel::graph

// Restoring a delta after a failed freeze.
#include "graph/edge_delta.h"

namespace orvanel::graph {

void EdgeDelta::put_back(Groups taken) {
    for (auto& [key, edges] : taken) {
        entries_ += edges.size();
        auto [it, inserted] = groups_.try_emplace(key);
        if (!inserted) edges.insert(edges.end(), it->second.begin(), it->second.end());
        it->second = std::move(edges);
    }
}

}  // namespace orvanel::graph

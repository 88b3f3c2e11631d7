// Run look-up and whole-entry decoding of a frozen snapshot.
#include "graph/csr.h"

#include <algorithm>

namespace orvanel::graph {

// Finds a type's run by binary search, which needs the runs in ascending type id, and decodes a
// stored entry back into a whole FrozenEdge.
const TypeRun* CsrSnapshot::find_run(uint32_t type_id) const {
    auto it = std::lower_bound(runs.begin(), runs.end(), type_id,
                               [](const TypeRun& run, uint32_t id) { return run.type_id < id; });
    return it != runs.end() && it->type_id == type_id ? &*it : nullptr;
}

FrozenEdge RunReader::entry(uint64_t i) const {
    if (mem_) return mem_[i];
    const uint8_t* p = at(i);
    const EntryLayout& l = run_.layout;
    FrozenEdge e;
    e.neighbour = neighbour(i);
    e.edge = edge(i);
    e.valid_at = valid_at(i);
    e.invalid_at = invalid_at(i);
    uint64_t episode_index = load_width(p + l.episode_offset(), l.episode_width);
    // An index outside the dictionary yields episode 0 instead of a read past its end.
    e.episode_id = episode_index < run_.episode_dictionary.size() ? run_.episode_dictionary[episode_index] : 0;
    uint64_t schema = run_.schema_base + load_width(p + l.schema_offset(), l.schema_width);
    // Capped before the narrowing cast, which would otherwise wrap: 65000 + 600 gives 65535, not
    // 64.
    e.schema_ver = static_cast<uint16_t>(std::min<uint64_t>(schema, 65535));
    e.flags = p[l.flags_offset()];
    return e;
}

}  // namespace orvanel::graph

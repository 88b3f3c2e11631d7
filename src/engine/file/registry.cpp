// The registry's insert-or-replace and its name snapshot.
#include "engine/file/registry.h"

namespace orvanel::engine {

void DatabaseRegistry::insert(const std::string& name, Ptr db) {
    Ptr replaced;
    const Ptr given = db;
    map_.insert_if_absent(name, std::move(db), [&](Ptr& kept) {
        if (kept != given) replaced = std::exchange(kept, given);
    });
    // `replaced` ends here, after the shard's lock was let go.
}

std::vector<std::string> DatabaseRegistry::names() const {
    std::vector<std::string> out;
    map_.for_each([&](const std::string& name, const Ptr&) { out.push_back(name); });
    return out;
}

}  // namespace orvanel::engine

// PropertyMap operations.
#include "index/property_map.h"

#include <algorithm>

#include "index/property_hash.h"

namespace orvanel::index {

PropertyKeyView property_key(uint8_t kind, std::string_view name, std::string_view key_text) {
    return {kind, name, property_value_hash(key_text)};
}

bool PropertyMap::insert(PropertyKeyView key, uint64_t rid) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(PropertyKey(key), RidSet()).first;
    return it->second.insert(rid).second;
}

bool PropertyMap::remove(PropertyKeyView key, uint64_t rid) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.erase(rid) == 0) return false;
    if (it->second.empty()) entries_.erase(it);
    return true;
}

std::vector<uint64_t> PropertyMap::lookup(PropertyKeyView key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    std::vector<uint64_t> out(it->second.begin(), it->second.end());
    std::sort(out.begin(), out.end());
    return out;
}

bool PropertyMap::contains(PropertyKeyView key, uint64_t rid) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.contains(rid);
}

void PropertyMap::put(PropertyKey key, RidSet ids) {
    if (ids.empty()) {
        entries_.erase(key);
        return;
    }
    entries_.insert_or_assign(std::move(key), std::move(ids));
}

void PropertyMap::clear() {
    entries_.clear();
    log_end_ = 0;
}

}  // namespace orvanel::index

// PropertyMap operations.
#include "index/property_map.h"

#include "index/property_hash.h"

namespace orvanel::index {

// Keeps, under each key of kind, name and value hash, an ordered set of record ids. Only a hash of
// the value's text is held, so two values that collide share one set and a lookup may return ids
// of both. Changes drop a key once its set is empty, so the table's size counts keys in use. The
// view built here borrows `name`, which must outlive it.
PropertyKeyView property_key(uint8_t kind, std::string_view name, std::string_view key_text) {
    return {kind, name, property_value_hash(key_text)};
}

bool PropertyMap::insert(PropertyKeyView key, uint64_t rid) {
    auto it = entries_.find(key);
    // The owning key, with its copy of the name, is built only on a miss.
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
    return {it->second.begin(), it->second.end()};
}

std::vector<uint64_t> PropertyMap::lookup_range(PropertyKeyView key, uint64_t from, uint64_t to, size_t most) const {
    std::vector<uint64_t> out;
    auto it = entries_.find(key);
    if (it == entries_.end()) return out;
    // With ids 3, 7 and 9, the range 4 to 9 and `most` 1 give 7; resuming from 8 gives 9.
    for (auto id = it->second.lower_bound(from); id != it->second.end() && *id <= to && out.size() < most; ++id)
        out.push_back(*id);
    return out;
}

std::optional<uint64_t> PropertyMap::highest(PropertyKeyView key) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.empty()) return std::nullopt;
    return *it->second.rbegin();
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
    // An emptied map reflects no log record.
    log_end_ = 0;
}

}  // namespace orvanel::index

/*
 * Builds a property list with unique keys and finds values in it by a scan from the front.
 */
#include "core/properties.h"

#include <absl/container/flat_hash_map.h>

namespace orvanel {

Properties Properties::from_pairs(std::vector<TypedProperty> pairs) {
    Properties out;
    out.entries.reserve(pairs.size());
    if (pairs.size() <= 8) {  // small lists: a linear scan beats hashing
        for (auto& p : pairs) {
            TypedProperty* seen = nullptr;
            for (auto& e : out.entries)
                if (e.key == p.key) seen = &e;
            if (seen)
                seen->value = std::move(p.value);
            else
                out.entries.push_back(std::move(p));
        }
        return out;
    }
    absl::flat_hash_map<std::string, size_t> position;
    for (auto& p : pairs) {
        // The map copies the key, so p can be moved from afterwards. In a long list starting a, b,
        // a, the third pair finds position 0 and replaces its value.
        auto [it, fresh] = position.try_emplace(p.key, out.entries.size());
        if (fresh)
            out.entries.push_back(std::move(p));
        else
            out.entries[it->second].value = std::move(p.value);
    }
    return out;
}

// The pointer leads into entries: changing that vector can invalidate it.
const TypedValue* Properties::find(std::string_view key) const {
    for (const auto& e : entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

}  // namespace orvanel

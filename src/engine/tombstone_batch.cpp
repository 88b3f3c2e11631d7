/*
 * Folds repeated rids into one record at construction and keeps, for each item, the position of
 * its record, so that a skip marked once per record can be expanded back to every item that named
 * it.
 */
#include "engine/tombstone_batch.h"

#include <absl/container/flat_hash_map.h>

namespace orvanel::engine {

TombstoneBatch::TombstoneBatch(std::span<const TombstoneItem> items) : items_(items) {
    record_of_item_.reserve(items.size());
    absl::flat_hash_map<uint64_t, uint32_t> position;
    for (const TombstoneItem& item : items) {
        // Items A at 5, B at 6, A at 9 give records A at 9, B at 6, and record_of_item_ 0, 1, 0.
        auto [it, first] = position.try_emplace(item.rid.raw(), static_cast<uint32_t>(records_.size()));
        if (first)
            records_.push_back(item);
        else
            records_[it->second].invalid_at = item.invalid_at;
        record_of_item_.push_back(it->second);
    }
    skipped_.assign(records_.size(), false);
}

std::vector<Rid> TombstoneBatch::skipped_items() const {
    std::vector<Rid> out;
    for (size_t i = 0; i < items_.size(); ++i)
        if (skipped_[record_of_item_[i]]) out.push_back(items_[i].rid);
    return out;
}

}  // namespace orvanel::engine

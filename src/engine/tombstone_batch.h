// How both engines read a batch of time tombstones: a record named more than once ends as the
// same tombstones made one after another would leave it, at the last time given for it, and is
// read and written once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"
#include "engine/values.h"

namespace orvanel::engine {

class TombstoneBatch {
public:
    // `items` must outlive the batch.
    explicit TombstoneBatch(std::span<const TombstoneItem> items);

    // One per distinct rid, in the order the rids first appear, each with the last time given
    // for its rid.
    const std::vector<TombstoneItem>& records() const { return records_; }
    // The record at `i` of records() was not tombstoned.
    void skip(size_t i) { skipped_[i] = true; }
    // The rids of the items whose record was skipped, in item order: the reply counts items,
    // so a rid named twice is listed twice.
    std::vector<Rid> skipped_items() const;

private:
    std::span<const TombstoneItem> items_;
    std::vector<TombstoneItem> records_;
    std::vector<uint32_t> record_of_item_;
    std::vector<bool> skipped_;
};

}  // namespace orvanel::engine

// The item loop of BulkCreateNodes, BulkCreateEdges and BulkCreateRecords, and the
// announcements of what it created. Each item is its own engine create, awaited before the
// next; a refused item is reported by its position and text and the loop goes on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/bulk.h"
#include "api/feed.h"
#include "core/clock.h"

namespace orvanel::handler {

// What an announcement carries of an item, kept before its create: the kind and valid_at as
// the client sent them.
struct CreatedNote {
    uint32_t kind = 0;
    int64_t valid_at = 0;
};

// Runs `create(item)` (a Result<Rid>) over the items in order. Once `stop()` holds (the caller
// cancelled) no further item is started; the outcome then covers the items before it.
template <typename Item, typename Create, typename Stop>
api::BulkCreateOutcome bulk_create_each(std::vector<Item>& items, Create create, Stop stop) {
    api::BulkCreateCollector collector;
    auto started = MonoClock::now();
    for (Item& item : items) {
        if (stop()) break;
        collector.add(create(std::move(item)));
    }
    return collector.finish(MonoClock::now() - started);
}

// One record_created event per created record, in item order; failed
// items are skipped. `notes` may run past the items the outcome covers.
template <typename Feed>
void announce_created(Feed& feed, std::span<const CreatedNote> notes, const api::BulkCreateOutcome& outcome) {
    size_t failure = 0;
    size_t created = 0;
    for (size_t i = 0; i < notes.size() && created < outcome.rids.size(); ++i) {
        if (failure < outcome.failures.size() && outcome.failures[failure].index == i) {
            ++failure;
            continue;
        }
        feed.publish(
            api::record_created_event(outcome.rids[created++], static_cast<uint8_t>(notes[i].kind), notes[i].valid_at));
    }
}

}  // namespace orvanel::handler

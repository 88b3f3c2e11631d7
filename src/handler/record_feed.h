// The one thing bulk creates ask of the change feed: to announce a record they created. The
// Handler publishes through this only when a feed is attached; the stock server attaches none.
#pragma once

#include <cstdint>

namespace orvanel::handler {

class RecordCreatedFeed {
public:
    virtual ~RecordCreatedFeed() = default;
    // Never fails its caller; an announcement nobody listens to is dropped.
    virtual void publish_record_created(uint64_t rid, uint32_t kind, uint64_t valid_at, uint32_t intent) = 0;
};

}  // namespace orvanel::handler

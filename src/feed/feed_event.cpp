#include "feed/feed_event.h"

#include <variant>

#include "wire/codec.h"
#include "wire/wire_format.h"

namespace orvanel::feed {

namespace {

// The body of the first field: every member is written before the cursor.
void locate_member_body(FeedEvent& fe) {
    if (fe.event.event.index() == 0) return;
    const uint8_t* begin = fe.encoded.data();
    uint64_t len = 0;
    // Every member's key fits one byte; our own encoder wrote the length.
    const uint8_t* body = wire::get_varint(begin + 1, begin + fe.encoded.size(), len);
    size_t at = static_cast<size_t>(body - begin);
    fe.body_at = at;
    fe.body_len = static_cast<size_t>(len);
}

void drop_bulk(api::SubscribeEvent& event) {
    if (auto* e = std::get_if<api::SubscribeEvent::kEpisodeRecorded>(&event.event)) {
        e->payload = {};
    } else if (auto* d = std::get_if<api::SubscribeEvent::kDocUpdated>(&event.event)) {
        d->update = {};
    }
}

}  // namespace

SharedEvent make_feed_event(api::SubscribeEvent event) {
    auto fe = std::make_shared<FeedEvent>();
    fe->encoded = wire::encode(event);
    fe->encoded.shrink_to_fit();
    drop_bulk(event);
    fe->event = std::move(event);
    locate_member_body(*fe);
    return fe;
}

}  // namespace orvanel::feed

// What a resumed subscription asks for the events it missed, given its verified cursor's
// payload. The answer may come on any thread, at once or later.
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "api/feed.h"
#include "feed/resume_cursor.h"
#include "transport/status.h"

namespace orvanel::feed {

// The events to deliver first, in order, or the status that ends the stream as its only item.
using ReplayAnswer = std::expected<std::vector<api::SubscribeEvent>, transport::RpcStatus>;

class ReplaySource {
public:
    virtual ~ReplaySource() = default;
    // Calls `answer` exactly once.
    virtual void replay(const ResumeCursorPayload& payload, std::move_only_function<void(ReplayAnswer)> answer) = 0;
};

// Installed while nothing can replay: a cursor that verifies still cannot be honoured, and
// starting live would silently lose the events it was meant to recover.
class NoReplaySource final : public ReplaySource {
public:
    void replay(const ResumeCursorPayload& payload, std::move_only_function<void(ReplayAnswer)> answer) override;
};

}  // namespace orvanel::feed

/*
 * Refuses every replay within the call itself, so the callback has already run when replay
 * returns, and the payload is never read.
 */
#include "feed/replay_source.h"

namespace orvanel::feed {

void NoReplaySource::replay(const ResumeCursorPayload&, std::move_only_function<void(ReplayAnswer)> answer) {
    answer(std::unexpected(transport::RpcStatus::make(transport::Code::FailedPrecondition,
                                                      "subscribe: resume is not available: no replay source")));
}

}  // namespace orvanel::feed

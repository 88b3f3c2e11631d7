// The optional components a Handler may be given beside its engine. Each slot stays empty
// unless a host attaches the component, and each RPC tests its slot where it needs it; the
// stock server attaches none. The leader fence is the sixth slot: it comes with the layers'
// settings, not with these.
#pragma once

#include <memory>

namespace orvanel::coord {
class LeaseManager;
class SessionRegistry;
struct FenceState;
}  // namespace orvanel::coord
namespace orvanel::ydoc {
class DocJournal;
}
namespace orvanel::feed {
class ChangeFeed;
}
namespace orvanel::episode {
class ConflictRegistry;
}

namespace orvanel::handler {

struct Components {
    std::shared_ptr<coord::LeaseManager> lease_manager;
    std::shared_ptr<coord::SessionRegistry> session_registry;
    std::shared_ptr<ydoc::DocJournal> doc_journal;
    std::shared_ptr<feed::ChangeFeed> change_feed;
    std::shared_ptr<episode::ConflictRegistry> conflict_registry;
};

}  // namespace orvanel::handler

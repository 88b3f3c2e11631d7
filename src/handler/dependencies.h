// What a Handler is built with, each named: the engine, the settings the layers give it, the
// optional components and where its work runs. Each optional slot stays empty unless a host
// attaches the component, and each RPC tests its slot where it needs it; the stock server
// attaches none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "handler/bulk_budget.h"
#include "rt/runtime.h"

namespace orvanel::engine {
class Engine;
}
namespace orvanel::layers {
class Policy;
}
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

// Every field has an initializer, so a designated list names only what it sets.
struct Dependencies {
    std::shared_ptr<engine::Engine> engine{};
    // Absent: major 1 to Ping.
    std::optional<uint32_t> protocol_major{};
    // Without a policy no call is refused permission.
    std::shared_ptr<const layers::Policy> policy{};
    // The leader fence, absent unless the server is one member of a replicated group.
    std::shared_ptr<coord::FenceState> fence{};

    std::shared_ptr<coord::LeaseManager> lease_manager{};
    std::shared_ptr<coord::SessionRegistry> session_registry{};
    std::shared_ptr<ydoc::DocJournal> doc_journal{};
    std::shared_ptr<feed::ChangeFeed> change_feed{};
    std::shared_ptr<episode::ConflictRegistry> conflict_registry{};

    // The runtime whose cheap lane runs work that waits without a thread, such as forwarding
    // change-feed events into reply streams. Its blocking lane is where calls that wait
    // without a thread hop for their engine work (the writes of the calls that read a request
    // stream, the chunks of streamed results), and its cheap lane where a reply stream's
    // producer resumes once the reader makes room. Without one that work runs where it is
    // woken or where the wait ends, except InsertStream's creates: without a runtime
    // InsertStream is not served. Outlives the Handler.
    rt::Runtime* runtime = nullptr;
    // The budget bulk calls buffer their messages against; the process's own by default.
    std::shared_ptr<BulkBufferPool> bulk_buffers = BulkBufferPool::process();
};

}  // namespace orvanel::handler

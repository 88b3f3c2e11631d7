// Lone-update state vector as a fixpoint: a client's next struct integrates once every other
// client it refers to (origin, right origin, parent) has integrated past the referenced clock.
// Clients that block register on the client they wait for and are woken when it passes that
// clock, so the work stays near-linear even for hostile dependency chains.
#include "ydoc/state_vector.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>

namespace orvanel::ydoc {
namespace {

struct ClientRun {
    const Struct* next = nullptr;  // next struct to integrate
    const Struct* stop = nullptr;
    uint64_t state = 0;            // clock integrated so far
    bool queued = false;
    // Clients waiting for this one to pass a clock: (clock, client), smallest clock first.
    std::priority_queue<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, uint64_t>>,
                        std::greater<>>
        waiters;
};

}  // namespace

StateVector lone_update_state_vector(const UpdateView& u) {
    // A client listed twice keeps only its last section, as the reference library does.
    absl::flat_hash_map<uint64_t, ClientRun> runs;
    for (const Section& sec : u.sections) {
        ClientRun& run = runs[sec.client];
        run.next = u.structs.data() + sec.first;
        run.stop = run.next + sec.count;
        // A section that starts past clock 0 needs structs this update does not hold.
        if (sec.count > 0 && run.next->clock != 0) run.next = run.stop;
    }
    std::vector<uint64_t> queue;
    for (auto& [client, run] : runs) {
        queue.push_back(client);
        run.queued = true;
    }
    // The first reference into another client that is not integrated yet, if any.
    auto blocker = [&](const Struct& s) -> std::optional<Id> {
        if (s.kind != StructKind::Item) return std::nullopt;
        auto missing = [&](bool present, const Id& id) {
            if (!present || id.client == s.client) return false;
            auto it = runs.find(id.client);
            return it == runs.end() || it->second.state <= id.clock;
        };
        if (missing(s.has_origin, s.origin)) return s.origin;
        if (missing(s.has_right_origin, s.right_origin)) return s.right_origin;
        if (missing(s.parent == ParentKind::ItemId, s.parent_id)) return s.parent_id;
        return std::nullopt;
    };
    while (!queue.empty()) {
        const uint64_t client = queue.back();
        queue.pop_back();
        ClientRun& run = runs.find(client)->second;
        run.queued = false;
        const uint64_t before = run.state;
        while (run.next != run.stop) {
            if (run.next->kind == StructKind::Skip) {  // a gap: nothing after it integrates
                run.next = run.stop;
                break;
            }
            if (auto dep = blocker(*run.next)) {
                auto it = runs.find(dep->client);
                if (it != runs.end()) it->second.waiters.emplace(dep->clock, client);
                break;
            }
            run.state = run.next->end();
            ++run.next;
        }
        if (run.state == before) continue;
        while (!run.waiters.empty() && run.waiters.top().first < run.state) {
            const uint64_t waiter = run.waiters.top().second;
            run.waiters.pop();
            ClientRun& w = runs.find(waiter)->second;
            if (!w.queued) {
                w.queued = true;
                queue.push_back(waiter);
            }
        }
    }
    StateVector sv;
    for (const auto& [client, run] : runs) {
        if (run.state > 0) sv.emplace_back(client, run.state);
    }
    std::sort(sv.begin(), sv.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return sv;
}

std::vector<uint8_t> encode_state_vector(const StateVector& sv) {
    std::vector<uint8_t> out;
    put_varuint(out, sv.size());
    for (const auto& [client, clock] : sv) {
        put_varuint(out, client);
        put_varuint(out, clock);
    }
    return out;
}

}  // namespace orvanel::ydoc

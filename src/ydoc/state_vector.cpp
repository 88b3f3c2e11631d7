// Lone-update state vector as a fixpoint: a client's next struct integrates once every other
// client it refers to (origin, right origin, parent) has integrated past the referenced clock.
// Only items with such references can hold a client back, so a client keeps just those
// ("gates", by clock and byte offset) and re-reads a gate's references when it is checked.
// Blocked clients wait on the client they need and are woken when it passes that clock, which
// keeps the work near-linear even for hostile dependency chains.
#include "ydoc/state_vector.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>

#include "ydoc/struct_reader.h"

namespace orvanel::ydoc {
namespace {

struct Gate {
    uint64_t clock;  // where the item starts
    uint32_t at;     // its byte offset in the update
};

struct ClientRun {
    uint64_t limit = 0;       // where progress ends: the section's end or its first gap
    std::vector<Gate> gates;  // items with references into other clients, before `limit`
    size_t next_gate = 0;
    uint64_t state = 0;  // clock integrated so far
    bool queued = false;
    // Clients waiting for this one to pass a clock: (clock, client), smallest clock first.
    std::priority_queue<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, uint64_t>>, std::greater<>>
        waiters;
};

bool refers_to_other_client(const Struct& s) {
    auto other = [&](bool present, const Id& id) { return present && id.client != s.client; };
    return other(s.has_origin, s.origin) || other(s.has_right_origin, s.right_origin) ||
           other(s.parent == ParentKind::ItemId, s.parent_id);
}

}  // namespace

StateVector lone_update_state_vector(const UpdateView& u) {
    // A client listed twice keeps only its last section, as the reference library does.
    absl::flat_hash_map<uint64_t, ClientRun> runs;
    auto reader = StructReader::trusted(u.bytes);
    while (reader.next_section()) {
        ClientRun& run = runs[reader.client()];
        run = ClientRun{};
        // A section that starts past clock 0 needs structs this update does not hold.
        const bool from_zero = reader.section_clock() == 0;
        bool gap = !from_zero;
        while (const Struct* s = reader.next_struct()) {
            if (gap || s->kind == StructKind::Skip) {  // nothing after a gap integrates
                gap = true;
                continue;
            }
            if (s->kind == StructKind::Item && refers_to_other_client(*s)) run.gates.push_back(Gate{s->clock, s->at});
            run.limit = s->end();
        }
    }

    // The first reference of a gate into another client that is not integrated yet, if any.
    auto blocker = [&](uint64_t client, const Gate& g) -> std::optional<Id> {
        const Struct s = StructReader::read_at(u.bytes, g.at, client, g.clock);
        auto missing = [&](bool present, const Id& id) {
            if (!present || id.client == client) return false;
            auto it = runs.find(id.client);
            return it == runs.end() || it->second.state <= id.clock;
        };
        if (missing(s.has_origin, s.origin)) return s.origin;
        if (missing(s.has_right_origin, s.right_origin)) return s.right_origin;
        if (missing(s.parent == ParentKind::ItemId, s.parent_id)) return s.parent_id;
        return std::nullopt;
    };

    std::vector<uint64_t> queue;
    for (auto& [client, run] : runs) {
        queue.push_back(client);
        run.queued = true;
    }
    while (!queue.empty()) {
        const uint64_t client = queue.back();
        queue.pop_back();
        ClientRun& run = runs.find(client)->second;
        run.queued = false;
        const uint64_t before = run.state;
        for (;;) {
            // Everything before the next gate integrates.
            const bool gated = run.next_gate < run.gates.size();
            run.state = std::max(run.state, gated ? run.gates[run.next_gate].clock : run.limit);
            if (!gated) break;
            if (auto dep = blocker(client, run.gates[run.next_gate])) {
                auto it = runs.find(dep->client);
                if (it != runs.end()) it->second.waiters.emplace(dep->clock, client);
                break;
            }
            ++run.next_gate;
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

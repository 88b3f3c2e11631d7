// The endpoint log: what an open needs beside the records to give every JSON edge the endpoints
// the running server gave it, when the edge-adjacency log cannot be trusted (an unclean stop).
// The records alone cannot tell which node an edge named by an id was placed at once that id has
// named more than one node record, or its node record no longer carries it (deleted, rewritten).
// Such an id is claimed: the log keeps the node records that held it, in the order they took it.
// An edge placed through a claimed id is pinned: the log keeps its endpoints. Every record is on
// disk before the write that caused it is acknowledged; syncs of calls that run together are
// shared (core/group_commit.h).
//
// File (kEndpointLogFile in the indexes folder): the 8 bytes "OVENDP01", then records
//   u8 op | u32 n | n payload bytes | u32 CRC-32 of op, n and payload (little-endian)
//   op 1 claim: u64 node rid, then the id's bytes;  op 2 pin: u64 edge, u64 source, u64 target;
//   op 3 unpin (the edge is placed from its body again): u64 edge;
//   op 4 pin of one version of the edge: op 2's fields, then the i64 valid_at of the edge record
//   it was written for (a pin written ahead of a record that never landed names another).
// The file is rewritten with what is live (rewrite) once it has grown past its bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/group_commit.h"
#include "core/ids.h"
#include "core/thread_annotations.h"

namespace orvanel::index {

inline constexpr std::string_view kEndpointLogHead = "OVENDP01";

enum class EndpointOp : uint8_t { Claim = 1, Pin = 2, Unpin = 3, PinAt = 4 };

struct EndpointRecord {
    EndpointOp op = EndpointOp::Claim;
    std::string uuid;     // claim
    Rid node;             // claim
    Rid edge;             // pin, unpin
    Rid source;           // pin
    Rid target;           // pin
    int64_t version = 0;  // pin at: the edge record's valid_at
    friend bool operator==(const EndpointRecord&, const EndpointRecord&) = default;

    static EndpointRecord claim(std::string_view uuid, Rid node) {
        EndpointRecord r;
        r.uuid = std::string(uuid);
        r.node = node;
        return r;
    }
    static EndpointRecord pin(Rid edge, Rid source, Rid target) {
        EndpointRecord r;
        r.op = EndpointOp::Pin;
        r.edge = edge;
        r.source = source;
        r.target = target;
        return r;
    }
    static EndpointRecord pin_at(Rid edge, Rid source, Rid target, int64_t version) {
        EndpointRecord r = pin(edge, source, target);
        r.op = EndpointOp::PinAt;
        r.version = version;
        return r;
    }
    static EndpointRecord unpin(Rid edge) {
        EndpointRecord r;
        r.op = EndpointOp::Unpin;
        r.edge = edge;
        return r;
    }
};

std::vector<uint8_t> encode_endpoint_record(const EndpointRecord& r);
// One record from the front of `have`, with the bytes it took; Codec errors for a record cut
// short, a checksum that does not match, an unknown op or a payload of the wrong size.
Result<std::pair<EndpointRecord, size_t>> decode_endpoint_record(std::span<const uint8_t> have);

class EndpointLog final : private GroupCommit::Owner {
public:
    struct Opened {
        std::shared_ptr<EndpointLog> log;
        std::vector<EndpointRecord> records;  // in the order they were written
        // Set when the file was not whole: what was cut, or why it was started anew.
        std::optional<std::string> damage;
    };
    // Opens the file, creating it when missing, and reads its records back. A tail that does not
    // decode (an append cut short by a crash) is cut off; a file that does not start with the
    // head is started anew. The records kept are on disk when this returns.
    static Result<Opened> open(const fs::Path& path);

    // Each writes one record at the end of the file without waiting for a sync. A failed write
    // leaves the file as it was.
    Status append(const EndpointRecord& record) EXCLUDES(mu_);
    // The end of what was written so far; sync_through it to make it all durable.
    uint64_t written_end() const EXCLUDES(mu_);
    // Returns once a sync covers the file up to `end`: at once when one already has, else with a
    // sync of its own or one shared with the calls that wait meanwhile.
    Status sync_through(uint64_t end) EXCLUDES(mu_);
    GroupCommit::Stats group_stats() const EXCLUDES(mu_);

    // Bytes past which the file is rewritten: twice what it held after its last rewrite (or at
    // open) plus kRewriteSlack, so that a rewrite costs at most about what the appends since the
    // last one wrote.
    static constexpr uint64_t kRewriteSlack = uint64_t{64} << 10;
    bool past_bound() const EXCLUDES(mu_);
    // Replaces the file with the head and `records` (a temporary sibling synced and renamed over
    // it), all durable when it returns true. False, with nothing changed, while a sync is running:
    // the caller tries again later. On failure the old file stays as it was.
    Result<bool> rewrite(std::span<const EndpointRecord> records) EXCLUDES(mu_);

private:
    EndpointLog(fs::Path path, fs::File file, uint64_t end)
        : path_(std::move(path)),
          file_(std::move(file)),
          end_(end),
          base_(end),
          group_(std::make_unique<GroupCommit>(end)) {}

    // Called by the group commit without mu_, while it counts a sync as running: rewrite, the
    // one writer of file_ after the open, waits for no sync to run before it replaces it.
    Status sync_file() override NO_THREAD_SAFETY_ANALYSIS;
    void appends_durable(size_t, uint64_t) override {}
    // The records stay in the file: a later sync may still cover them, and a record cut from
    // under the ones written after it would take them along at the next open.
    EngineError appends_failed(EngineError cause, size_t, uint64_t) override { return cause; }

    const fs::Path path_;
    mutable Mutex mu_;
    fs::File file_ GUARDED_BY(mu_);
    uint64_t end_ GUARDED_BY(mu_) = 0;
    uint64_t base_ GUARDED_BY(mu_) = 0;                        // the size after the last rewrite or at open
    std::optional<GroupCommit::Ticket> last_ GUARDED_BY(mu_);  // the latest append's
    // Replaced by a rewrite, when no call is inside it.
    std::unique_ptr<GroupCommit> group_ GUARDED_BY(mu_);
};

}  // namespace orvanel::index

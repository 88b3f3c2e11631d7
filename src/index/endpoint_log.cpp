// Encoding, reading back and appending the endpoint log.
#include "index/endpoint_log.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/crc32.h"

namespace orvanel::index {
namespace {

// Keeps endpoint records in a file as checksummed frames of varying length behind a fixed head.
// Opening reads frames until one fails to decode, cuts the file there and hands back the records
// with a log positioned at the cut. After that, append writes at the end and takes a ticket from
// the group commit, and sync_through waits on the latest ticket, so a record is durable only after
// both calls. A rewrite swaps the file, its end and the group commit together under the same mutex
// that guards appends.
constexpr size_t kHeadLen = kEndpointLogHead.size();
constexpr size_t kFrameExtra = 1 + 4 + 4;  // op, length, checksum

std::span<const uint8_t> head_bytes() {
    return as_bytes(kEndpointLogHead);
}

}  // namespace

std::vector<uint8_t> encode_endpoint_record(const EndpointRecord& r) {
    std::vector<uint8_t> payload;
    switch (r.op) {
        case EndpointOp::Claim:
            put_u64(payload, r.node.raw());
            put_bytes(payload, as_bytes(r.uuid));
            break;
        case EndpointOp::Pin:
        case EndpointOp::PinAt:
            put_u64(payload, r.edge.raw());
            put_u64(payload, r.source.raw());
            put_u64(payload, r.target.raw());
            // The version follows the three rids, so a PinAt payload is 32 bytes against 24 for a
            // Pin; the decoder tells them apart by op and insists on the exact size.
            if (r.op == EndpointOp::PinAt) put_u64(payload, static_cast<uint64_t>(r.version));
            break;
        case EndpointOp::Unpin:
            put_u64(payload, r.edge.raw());
            break;
    }
    std::vector<uint8_t> out;
    out.reserve(payload.size() + kFrameExtra);
    out.push_back(static_cast<uint8_t>(r.op));
    put_u32(out, static_cast<uint32_t>(payload.size()));
    put_bytes(out, payload);
    // The checksum is computed before its own bytes are added, so it covers op, length and
    // payload.
    put_u32(out, crc32(out));
    return out;
}

Result<std::pair<EndpointRecord, size_t>> decode_endpoint_record(std::span<const uint8_t> have) {
    if (have.size() < kFrameExtra) return fail(EngineError::codec("endpoint record cut short"));
    const uint64_t n = get_u32(have, 1);
    // The length is not yet covered by a checked checksum, so it is bounded before it is used.
    // Subtracting from the size already tested cannot wrap: with 17 bytes at hand, n = 8 passes
    // and n = 9 is cut short.
    if (have.size() - kFrameExtra < n) return fail(EngineError::codec("endpoint record cut short"));
    // Op, length and payload; the checksum starts here. An Unpin has n = 8, so body is 13 and the
    // whole frame takes 17 bytes.
    const size_t body = 5 + static_cast<size_t>(n);
    if (crc32(have.first(body)) != get_u32(have, body)) return fail(EngineError::codec("endpoint record crc mismatch"));
    const auto payload = have.subspan(5, static_cast<size_t>(n));
    EndpointRecord r;
    const auto wrong_size = [&] { return fail(EngineError::codec("endpoint record payload of the wrong size")); };
    switch (have[0]) {
        case static_cast<uint8_t>(EndpointOp::Claim):
            // Exactly 8 bytes is allowed and gives a claim with an empty id.
            if (n < 8) return wrong_size();
            r.op = EndpointOp::Claim;
            r.node = Rid(get_u64(payload, 0));
            r.uuid.assign(reinterpret_cast<const char*>(payload.data() + 8), payload.size() - 8);
            break;
        case static_cast<uint8_t>(EndpointOp::Pin):
        case static_cast<uint8_t>(EndpointOp::PinAt):
            r.op = static_cast<EndpointOp>(have[0]);
            if (n != (r.op == EndpointOp::PinAt ? 32 : 24)) return wrong_size();
            r.edge = Rid(get_u64(payload, 0));
            r.source = Rid(get_u64(payload, 8));
            r.target = Rid(get_u64(payload, 16));
            if (r.op == EndpointOp::PinAt) r.version = static_cast<int64_t>(get_u64(payload, 24));
            break;
        case static_cast<uint8_t>(EndpointOp::Unpin):
            if (n != 8) return wrong_size();
            r.op = EndpointOp::Unpin;
            r.edge = Rid(get_u64(payload, 0));
            break;
        default:
            return fail(EngineError::codec("endpoint record unknown op " + std::to_string(have[0])));
    }
    return std::pair{std::move(r), body + 4};
}

Result<EndpointLog::Opened> EndpointLog::open(const fs::Path& path) {
    // Asked before the open below, which creates a missing file.
    const bool existed = fs::path_exists(path);
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::Create));
    ORVANEL_ASSIGN(const uint64_t size, file.size());
    ORVANEL_ASSIGN(const std::vector<uint8_t> bytes, fs::read_head(file, size));
    Opened out;
    uint64_t keep = 0;
    if (bytes.size() >= kHeadLen && std::ranges::equal(std::span(bytes).first(kHeadLen), head_bytes())) {
        keep = kHeadLen;
        auto rest = std::span<const uint8_t>(bytes).subspan(kHeadLen);
        while (!rest.empty()) {
            auto decoded = decode_endpoint_record(rest);
            // Frames have no marker to search for, so nothing after a bad one can be found again;
            // `keep` is the end of the last good frame.
            if (!decoded) {
                out.damage = "cut at offset " + std::to_string(keep) + " of " + std::to_string(size) + ": " +
                             decoded.error().display();
                break;
            }
            out.records.push_back(std::move(decoded->first));
            keep += decoded->second;
            rest = rest.subspan(decoded->second);
        }
    } else if (size > 0) {
        out.damage = "the file does not start with the log's head; started anew";
    }
    if (keep == 0) {  // new, or not this log
        ORVANEL_TRY(file.truncate(0));
        ORVANEL_TRY(file.write_all_at(head_bytes(), 0));
        keep = kHeadLen;
        ORVANEL_TRY(file.datasync());
    } else if (keep != size) {
        // The tail must go, or leftover bytes could follow the next, shorter append and be read as
        // a frame.
        ORVANEL_TRY(file.truncate(keep));
        ORVANEL_TRY(file.datasync());
    }
    // A new file's directory entry needs its own sync to survive a crash; a bare file name has no
    // parent, so the current directory is synced.
    if (!existed) ORVANEL_TRY(fs::sync_dir(path.parent_path().empty() ? fs::Path(".") : path.parent_path()));
    out.log = std::shared_ptr<EndpointLog>(new EndpointLog(path, std::move(file), keep));
    return out;
}

Status EndpointLog::append(const EndpointRecord& record) {
    const std::vector<uint8_t> frame = encode_endpoint_record(record);
    Lock lock(mu_);
    if (auto written = file_.write_all_at(frame, end_); !written) {
        // A part of the frame may have landed: cut it, so that the next record starts where a
        // reader looks for it.
        (void)file_.truncate(end_);
        return fail(std::move(written).error());
    }
    // Moved only after a full write, and before the ticket is taken, so that the ticket covers
    // this frame.
    end_ += frame.size();
    last_ = group_->appended(end_);
    return {};
}

uint64_t EndpointLog::written_end() const {
    Lock lock(mu_);
    return end_;
}

Status EndpointLog::sync_through(uint64_t end) {
    Lock lock(mu_);
    // No ticket means no append since the open or the last rewrite. This also ends calls with an
    // `end` from before a rewrite: 900 may lie past a new file of 300 bytes.
    if (group_->durable_end() >= end || !last_) return {};
    // Copied, because the mutex is let go during a sync and another append may replace last_
    // meanwhile.
    const GroupCommit::Ticket ticket = *last_;
    return group_->wait_durable(mu_, ticket, *this);
}

GroupCommit::Stats EndpointLog::group_stats() const {
    Lock lock(mu_);
    return group_->stats();
}

bool EndpointLog::past_bound() const {
    Lock lock(mu_);
    // A new log has a base of 8, so it passes the bound at 65553 bytes, one more than 2 * 8 +
    // 65536.
    return end_ > 2 * base_ + kRewriteSlack;
}

Result<bool> EndpointLog::rewrite(std::span<const EndpointRecord> records) {
    // The new file holds just `records`, so the caller must pass all that is live and let no
    // append in between collecting them and this call.
    std::vector<uint8_t> bytes(head_bytes().begin(), head_bytes().end());
    for (const EndpointRecord& r : records) put_bytes(bytes, encode_endpoint_record(r));
    Lock lock(mu_);
    // A sync in flight covers the old file: its waiters must find it where they left it.
    if (const GroupCommit::Stats now = group_->stats(); now.sync_running || now.waiting > 0) return false;
    const fs::Path tmp = fs::tmp_sibling(path_);
    ORVANEL_TRY(fs::write_file_atomic(path_, bytes, tmp));
    // The old handle still refers to the replaced file, where further appends would be lost to the
    // next open.
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path_, fs::OpenMode::ReadWrite));
    file_ = std::move(file);
    end_ = base_ = bytes.size();
    // Appends written since their last sync are in the new file, which is durable: their
    // writers' sync_through finds nothing left to wait for.
    last_.reset();
    group_ = std::make_unique<GroupCommit>(end_);
    return true;
}

Status EndpointLog::sync_file() {
    return file_.datasync();
}

}  // namespace orvanel::index

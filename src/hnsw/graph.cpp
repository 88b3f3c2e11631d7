// Hnsw construction, the node store (slots, vector arenas, neighbour lists) and the whole-graph
// operations that recovery and compaction call.
#include "hnsw/graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/log.h"
#include "hnsw/distance.h"
#include "hnsw/workspace.h"

namespace orvanel::hnsw {

namespace {

// The scale of the level draw in the constructor is 1 / ln(M), and ln(1) is 0, so an M of 1 would
// make it infinite. M = 2 is the smallest value that gives a usable scale.
uint64_t checked_m(uint64_t m) {
    ORVANEL_CHECK(m >= 2, "M must be >= 2");
    return m;
}

// Bytes one slot takes in the arena of its code: SQ8 spends a byte per dimension, RaBitQ a bit,
// rounded up to whole bytes, so 10 dimensions take (10 + 7) / 8 = 2. The 0 for any other codec
// means there is no code row to size.
size_t code_bytes_for(const VectorCodec& codec, uint16_t dims) {
    if (std::holds_alternative<Sq8Codec>(codec)) return dims;
    if (std::holds_alternative<RaBitQCodec>(codec)) return (size_t{dims} + 7) / 8;
    return 0;
}

}  // namespace

// One set of scratch buffers per thread, shared by whatever runs on it. A method that keeps a
// result in one of these buffers must not call another that fills the same buffer before it is
// done reading.
Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

// Level 0 allows 2M links and the levels above it M. The level-0 rows start with room for one more
// than that limit, so M = 16 gives a limit of 32 and a capacity of 33. A seed of 0 becomes 1
// because the xorshift in draw_level maps 0 to itself and would draw the same value forever.
Hnsw::Hnsw(const HnswParams& p)
    : codec_(p.codec),
      m_(checked_m(p.m)),
      m0_(2 * p.m),
      ef_construction_(p.ef_construction),
      ef_search_(p.ef_search),
      seed_(p.seed),
      ml_(1.0 / std::log(static_cast<double>(p.m))),
      dims_(p.dims),
      metric_(p.metric),
      code_bytes_(code_bytes_for(p.codec, p.dims)),
      level_state_(p.seed == 0 ? 1 : p.seed),
      l0_cap_(2 * p.m + 1) {
    if (const auto* rabitq = std::get_if<RaBitQCodec>(&codec_)) {
        ORVANEL_CHECK(rabitq->centroid.size() == dims_, "RaBitQ centroid length must equal dims");
    }
}

uint8_t Hnsw::draw_level() {
    uint64_t x;
    {
        Lock lock(level_mu_);
        x = level_state_;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        level_state_ = x;
    }
    // The top 53 bits fill a double's mantissa exactly. A draw of 0 is raised to 1, since ln(0) is
    // infinite.
    uint64_t top = x >> 11;
    double u = static_cast<double>(top == 0 ? 1 : top) * 0x1p-53;
    double level = std::floor(-std::log(u) * ml_);
    // The negated test also catches NaN. With the bound of 255 below, it keeps the cast to uint8_t
    // within its range.
    if (!(level >= 0.0)) return 0;
    if (level > 255.0) return 255;
    return static_cast<uint8_t>(level);
}

// ---- node store ------------------------------------------------------------------------------

uint32_t Hnsw::find_slot(uint64_t id) const {
    auto it = slot_of_.find(id);
    return it == slot_of_.end() ? kNoSlot : it->second;
}

// Returns the slot of an id, making an empty one if the id is new. Slots are also made for ids
// that so far appear just in a neighbour list, so having a slot does not mean the node is present;
// put_node marks that. Growth can move the arrays, so callers keep slot numbers across this call,
// not pointers.
uint32_t Hnsw::slot_for(uint64_t id) {
    auto [it, inserted] = slot_of_.try_emplace(id, static_cast<uint32_t>(meta_.size()));
    if (!inserted) return it->second;
    ORVANEL_CHECK(meta_.size() < kNoSlot, "vector graph holds 2^32 - 1 ids");
    // These arrays are indexed by the same slot number and must grow together. The vector arenas
    // are left alone, because their rows depend on the encoding and put_node makes room for them.
    meta_.push_back(SlotMeta{.id = id});
    headers_.emplace_back();
    l0_.resize(l0_.size() + 1 + l0_cap_, 0);
    upper_.emplace_back();
    return it->second;
}

// Moves every level-0 row to a wider stride. A row is a count followed by the neighbour slots, so
// at a capacity of 5 slot 2 starts at word 12, and at a capacity of 10 it starts at word 22.
// Pointers into l0_ taken earlier are invalid afterwards.
void Hnsw::grow_l0(size_t cap) {
    size_t old_stride = 1 + l0_cap_, new_stride = 1 + cap;
    std::vector<uint32_t> grown(meta_.size() * new_stride, 0);
    for (size_t s = 0; s < meta_.size(); ++s) {
        const uint32_t* from = &l0_[s * old_stride];
        // from[0] is the row's count, so the count and the entries in use are copied and the rest
        // of the new row stays zero.
        std::memcpy(&grown[s * new_stride], from, (1 + from[0]) * sizeof(uint32_t));
    }
    l0_.swap(grown);
    l0_cap_ = cap;
}

// Level 0 lives in the flat l0_ array, higher levels in a vector per level at index level - 1.
// put_node makes exactly as many of those as the node's level, so a level above it has no list to
// push to.
void Hnsw::list_push(uint32_t s, unsigned level, uint32_t v) {
    if (level > 0) {
        upper_[s][level - 1].push_back(v);
        return;
    }
    // One full row widens the rows of all slots. Doubling keeps this rare, and the row pointer
    // must be taken after it because l0_ may have been replaced.
    if (l0_[size_t{s} * (1 + l0_cap_)] == l0_cap_) grow_l0(l0_cap_ * 2);
    uint32_t* at = &l0_[size_t{s} * (1 + l0_cap_)];
    at[1 + at[0]] = v;
    ++at[0];
}

// Replaces a whole list. v must not view the list storage itself: growing l0_ would leave it
// dangling, and the copy needs ranges that do not overlap.
void Hnsw::list_assign(uint32_t s, unsigned level, std::span<const uint32_t> v) {
    if (level > 0) {
        upper_[s][level - 1].assign(v.begin(), v.end());
        return;
    }
    // A long list gets exactly what it needs when doubling is not enough: at a capacity of 5, 6
    // entries grow it to 10 and 12 entries grow it to 12.
    if (v.size() > l0_cap_) grow_l0(std::max(v.size(), l0_cap_ * 2));
    uint32_t* at = &l0_[size_t{s} * (1 + l0_cap_)];
    at[0] = static_cast<uint32_t>(v.size());
    if (!v.empty()) std::memcpy(at + 1, v.data(), v.size() * sizeof(uint32_t));
}

// Writes a node into a slot, over whatever was there, and leaves its lists empty for the caller to
// fill. The vector's length is not checked here, so callers must have matched it to the
// dimensions, as load_locked and restore_nodes do with decoded_length.
void Hnsw::put_node(uint32_t s, StoredVector vector, const RecordHeader& header, uint8_t level, bool tombstone) {
    bool was_present = present(s);
    VectorEncoding enc = vector.encoding;
    // Rows are found by slot number, so an arena must reach up to slot s even if the slots before
    // it use another encoding. It grows by at least half: with 4 dimensions, slot 10 needs 44
    // floats, and an arena of 40 goes to 60. A stride of 0 counts as 1 so that the arena has an
    // element to take the address of.
    auto ensure_row = [s](auto& arena, size_t stride) {
        stride = std::max<size_t>(stride, 1);
        if (arena.size() < (size_t{s} + 1) * stride) {
            size_t want = std::max((size_t{s} + 1) * stride, arena.size() + arena.size() / 2);
            arena.resize(want);
        }
    };
    switch (enc) {
        case VectorEncoding::F32:
            ensure_row(f32_rows_, dims_);
            break;
        case VectorEncoding::SQ8:
            ensure_row(sq8_rows_, code_bytes_);
            break;
        case VectorEncoding::RaBitQ:
            ensure_row(bit_rows_, code_bytes_);
            break;
    }
    meta_[s].enc = enc;
    switch (enc) {
        case VectorEncoding::F32:
            if (dims_ > 0) {
                std::memcpy(&f32_rows_[size_t{s} * dims_], vector.values.data(), dims_ * sizeof(float));
            }
            break;
        case VectorEncoding::SQ8:
            if (code_bytes_ > 0) std::memcpy(&sq8_rows_[size_t{s} * code_bytes_], vector.bytes.data(), code_bytes_);
            break;
        case VectorEncoding::RaBitQ:
            if (code_bytes_ > 0) std::memcpy(&bit_rows_[size_t{s} * code_bytes_], vector.bytes.data(), code_bytes_);
            break;
    }
    meta_[s].level = level;
    headers_[s] = header;
    meta_[s].valid_at = header.valid_at;
    meta_[s].invalid_at = header.invalid_at;
    // The state is assigned, not or-ed, so writing a node again without the flag clears an earlier
    // tombstone.
    meta_[s].state = kPresent | (tombstone ? kTombstone : 0);
    // A zero count empties the level-0 list; the old entries behind it are no longer read.
    l0_[size_t{s} * (1 + l0_cap_)] = 0;
    upper_[s].assign(level, {});
    // The norm is taken from the vector as vec decodes it, the same values measure scores, and not
    // from the one before encoding. The row and its encoding must therefore be stored by now.
    if (metric_ == kMetricCosine) {
        Workspace& ws = workspace();
        ws.base_buf.resize(dims_);
        meta_[s].norm = vector_norm(vec(s, ws.base_buf.data()), dims_);
    }
    // Counts present nodes, tombstoned ones included. Overwriting a present node leaves the count
    // as it is, which is why the old state is read before anything is written.
    if (!was_present) ++node_count_;
}

// Gives the slot's vector as floats. F32 rows are returned in place and buf stays untouched; codes
// are decoded into buf, which needs room for dims_ floats. Callers that need their own copy
// compare the result with buf to see which happened. A pointer into the arena holds until the
// arena grows.
const float* Hnsw::vec(uint32_t s, float* buf) const {
    switch (meta_[s].enc) {
        case VectorEncoding::F32:
            return &f32_rows_[size_t{s} * dims_];
        case VectorEncoding::SQ8: {
            const auto& sq8 = std::get<Sq8Codec>(codec_);
            const uint8_t* b = &sq8_rows_[size_t{s} * code_bytes_];
            float r = 1.0f / sq8.scale;
            // Undoes the scaling: with scale 100 and min -1, byte 150 becomes 1.5 - 1 = 0.5.
            for (size_t i = 0; i < dims_; ++i) buf[i] = static_cast<float>(b[i]) * r + sq8.min;
            return buf;
        }
        case VectorEncoding::RaBitQ: {
            const auto& rabitq = std::get<RaBitQCodec>(codec_);
            const uint8_t* b = &bit_rows_[size_t{s} * code_bytes_];
            float pos = rabitq.magnitude, neg = -rabitq.magnitude;
            // Each dimension is one bit, lowest bit first: dimension 10 is bit 2 of byte 1. A set
            // bit reads as plus the magnitude, a clear one as minus.
            for (size_t i = 0; i < dims_; ++i) buf[i] = ((b[i >> 3] >> (i & 7)) & 1) ? pos : neg;
            return buf;
        }
    }
    return buf;
}

// Scores q against n slots in two passes: the kernel writes raw sums to out, then each sum becomes
// a distance in place. It overwrites ws.rows and, when a row needs decoding, ws.block, so q, slots
// and out must not lie in those. Every slot must have a vector, so callers drop absent ones first.
void Hnsw::measure(const float* q, float qnorm, const uint32_t* slots, size_t n, float* out, Workspace& ws) const {
    if (n == 0) return;
    ws.rows.resize(n);
    bool decoded = false;
    for (size_t j = 0; j < n; ++j) {
        if (meta_[slots[j]].enc == VectorEncoding::F32) {
            ws.rows[j] = &f32_rows_[size_t{slots[j]} * dims_];
        } else {
            if (!decoded) {
                // Sized once for all n rows before a pointer into it is kept; growing it row by
                // row could move rows that ws.rows already points to.
                ws.block.resize(n * dims_);
                decoded = true;
            }
            ws.rows[j] = vec(slots[j], ws.block.data() + j * dims_);
        }
    }
    if (metric_ == kMetricCosine || metric_ == kMetricNegativeDot) {
        dot_many(q, ws.rows.data(), n, dims_, out);
    } else {
        sq_diff_many(q, ws.rows.data(), n, dims_, out);
    }
    for (size_t j = 0; j < n; ++j) {
        const float norm = meta_[slots[j]].norm;
        // Norms of 1e-3 on both sides have a product of 1e-6, below the 1e-5 limit, so the
        // single-precision sum is dropped and the pair is scored again from its vectors.
        if (metric_ == kMetricCosine && cosine_needs_wide(qnorm, norm)) {
            out[j] = cosine_wide(q, ws.rows[j], dims_);
        } else {
            out[j] = finish_distance(metric_, out[j], qnorm, norm);
        }
    }
}

// Makes a self-contained copy in the stored encoding, with neighbour slots turned back into ids,
// since slot numbers mean nothing outside this graph. Neighbours that are not present are kept in
// the lists. The caller holds the node lock.
HnswNode Hnsw::copy_node(uint32_t s) const {
    HnswNode node;
    node.vector.encoding = meta_[s].enc;
    switch (meta_[s].enc) {
        case VectorEncoding::F32: {
            const float* v = &f32_rows_[size_t{s} * dims_];
            node.vector.values.assign(v, v + dims_);
            break;
        }
        case VectorEncoding::SQ8: {
            const uint8_t* b = &sq8_rows_[size_t{s} * code_bytes_];
            node.vector.bytes.assign(b, b + code_bytes_);
            break;
        }
        case VectorEncoding::RaBitQ: {
            const uint8_t* b = &bit_rows_[size_t{s} * code_bytes_];
            node.vector.bytes.assign(b, b + code_bytes_);
            break;
        }
    }
    node.neighbours.resize(size_t{meta_[s].level} + 1);
    for (unsigned l = 0; l <= meta_[s].level; ++l) {
        for (uint32_t n : list(s, l)) node.neighbours[l].push_back(meta_[n].id);
    }
    node.header = headers_[s];
    node.id = meta_[s].id;
    node.tombstone = (meta_[s].state & kTombstone) != 0;
    node.level = meta_[s].level;
    return node;
}

// ---- small operations ------------------------------------------------------------------------

void Hnsw::delete_node(uint64_t id) {
    // This graph first, then the mirror, both under the mirror lock: a compaction pass copies a
    // node into the mirror and then asks is_live here, so a delete is seen by one or the other,
    // and adopt_mirror cannot fall between the two halves.
    SharedLock mirror_lock(mirror_mu_);
    {
        Lock lock(nodes_mu_);
        uint32_t s = find_slot(id);
        // Just the flag changes: the node keeps its vector, its links and its place in
        // node_count_, and nothing is appended to the log. withdraw is the variant that appends.
        if (s != kNoSlot && present(s)) meta_[s].state |= kTombstone;
    }
    if (mirror_) mirror_->delete_node(id);
}

// Tombstones a node and appends the tombstoned copy to the log, then passes the delete on to the
// mirror. An id that is not present is left alone, in the mirror too.
void Hnsw::withdraw(uint64_t id) {
    SharedLock mirror_lock(mirror_mu_);
    UniqueLock nodes_lock(nodes_mu_);
    const uint32_t s = find_slot(id);
    if (s == kNoSlot || !present(s)) return;
    meta_[s].state |= kTombstone;
    // As in set_header: no older copy of the node, appended by an insert, can follow this one.
    UniqueLock log_lock(log_mu_);
    std::shared_ptr<HnswNodeLog> log = node_log_;
    std::optional<HnswNode> copy;
    if (log) copy = copy_node(s);
    // The copy is complete, so others may use the nodes while it is written; the log lock stays
    // held to keep the order of copies.
    nodes_lock.unlock();
    if (log) append_copies(*log, {&*copy, 1});
    log_lock.unlock();
    if (mirror_) mirror_->delete_node(id);
}

bool Hnsw::set_header(uint64_t id, const RecordHeader& header) {
    return put_header(
        id, [&](uint64_t) { return std::optional(header); }, true);
}

// Ids that are absent, or for which live returns nothing, are skipped. The new headers are not
// appended to the log.
void Hnsw::show_live(std::span<const uint64_t> ids, const LiveHeader& live) {
    for (uint64_t id : ids) (void)put_header(id, live, false);
}

// Shared body of set_header and show_live. header_now runs while the node lock is held
// exclusively, so it must not call a method of this graph that takes that lock. Returns false,
// with nothing changed, if the node is absent or header_now gives no header.
bool Hnsw::put_header(uint64_t id, const LiveHeader& header_now, bool append) {
    // Under the mirror lock like insert and delete_node: a compaction pass sees the new header
    // either in this graph when it copies the node, or in its mirror.
    SharedLock mirror_lock(mirror_mu_);
    UniqueLock nodes_lock(nodes_mu_);
    const uint32_t s = find_slot(id);
    if (s == kNoSlot || !present(s)) return false;
    const std::optional<RecordHeader> header = header_now(id);
    if (!header) return false;
    headers_[s] = *header;
    // The two times are kept in meta_ as well as in the header, and both places must change
    // together, as in put_node.
    meta_[s].valid_at = header->valid_at;
    meta_[s].invalid_at = header->invalid_at;
    std::vector<float> values;
    // A tombstoned node is not handed to the mirror, where the insert below would bring it back as
    // live. The vector is copied now, because the arena may not be read once the node lock is
    // released.
    const bool copy_to_mirror = mirror_ && (meta_[s].state & kTombstone) == 0;
    if (copy_to_mirror) {
        values.resize(dims_);
        const float* v = vec(s, values.data());
        if (v != values.data()) std::copy(v, v + dims_, values.begin());
    }
    if (append) {
        // Exclusive, taken before the node locks are released: an insert appends copies of its
        // neighbours under the shared log lock, so none of them can land after this newer copy.
        UniqueLock log_lock(log_mu_);
        std::shared_ptr<HnswNodeLog> log = node_log_;
        std::optional<HnswNode> copy;
        if (log) copy = copy_node(s);
        nodes_lock.unlock();
        if (log) {
            (void)log->append(*copy);
            if (log->needs_checkpoint()) {
                // manifest_view needs neither the node lock nor the entry lock. Taking the node
                // lock here, with the log lock held, would reverse the order used above.
                ManifestView view = manifest_view();
                (void)log->write_manifest(view.entry_id, view.entry_level, view.count);
            }
        }
    } else {
        nodes_lock.unlock();
    }
    // The mirror may not have received this node yet. set_header then returns false, and the node
    // is inserted whole.
    if (copy_to_mirror && !mirror_->set_header(id, *header)) mirror_->insert(id, *header, std::move(values));
    return true;
}

bool Hnsw::is_live(uint64_t id) const {
    UniqueSharedLock lock(nodes_mu_);
    uint32_t s = find_slot(id);
    // Compares the whole state, so a tombstone bit makes it false; contains accepts tombstoned
    // nodes.
    return s != kNoSlot && meta_[s].state == kPresent;
}

bool Hnsw::contains(uint64_t id) const {
    UniqueSharedLock lock(nodes_mu_);
    uint32_t s = find_slot(id);
    return s != kNoSlot && present(s);
}

std::optional<RecordHeader> Hnsw::header_of(uint64_t id) const {
    UniqueSharedLock lock(nodes_mu_);
    const uint32_t s = find_slot(id);
    if (s == kNoSlot || !present(s)) return std::nullopt;
    return headers_[s];
}

// Captures what put_back needs to restore a node. The vector is the decoded one, so for a
// quantized node it is the approximation held here.
std::optional<Hnsw::NodeState> Hnsw::state_of(uint64_t id) const {
    UniqueSharedLock lock(nodes_mu_);
    const uint32_t s = find_slot(id);
    if (s == kNoSlot || !present(s)) return std::nullopt;
    NodeState state{headers_[s], std::vector<float>(dims_), (meta_[s].state & kTombstone) != 0};
    const float* v = vec(s, state.vector.data());
    if (v != state.vector.data()) std::copy(v, v + dims_, state.vector.begin());
    return state;
}

// Returns an id to a state taken earlier with state_of. A live state is inserted again; no state,
// or a tombstoned one, ends as a tombstone.
void Hnsw::put_back(uint64_t id, std::optional<NodeState> state) {
    if (state && !state->tombstone) {
        insert(id, state->header, std::move(state->vector));
    } else {
        // Appended as well: a copy of the refused write's node may already be in the log.
        withdraw(id);
    }
}

uint64_t Hnsw::len() const {
    UniqueSharedLock lock(nodes_mu_);
    return node_count_;
}

std::optional<std::pair<uint64_t, uint8_t>> Hnsw::entry_point() const {
    SharedLock lock(entry_mu_);
    return entry_;
}

// Reads the copy that publish_view last stored, under a lock of its own, so it can be called with
// the log lock held without touching the node or entry locks.
Hnsw::ManifestView Hnsw::manifest_view() const {
    Lock lock(view_mu_);
    return view_;
}

// Copies the entry point and the count together so that a reader gets a matching pair. The callers
// here hold the node and entry locks. Without an entry point the id and level read as 0.
void Hnsw::publish_view() {
    Lock lock(view_mu_);
    view_ = {entry_ ? entry_->first : 0, entry_ ? entry_->second : uint8_t{0}, node_count_};
}

// Live nodes with decoded vectors and no links; snapshot_nodes keeps the stored encoding and the
// links, and includes tombstones.
std::vector<LiveNode> Hnsw::live_nodes() const {
    UniqueSharedLock lock(nodes_mu_);
    std::vector<LiveNode> out;
    out.reserve(node_count_);
    std::vector<float> buf(dims_);
    for (uint32_t s = 0; s < meta_.size(); ++s) {
        if (meta_[s].state != kPresent) continue;  // absent or tombstoned
        const float* v = vec(s, buf.data());
        out.push_back(LiveNode{headers_[s], meta_[s].id, std::vector<float>(v, v + dims_)});
    }
    return out;
}

std::vector<HnswNode> Hnsw::snapshot_nodes() const {
    UniqueSharedLock lock(nodes_mu_);
    std::vector<HnswNode> out;
    out.reserve(node_count_);
    for (uint32_t s = 0; s < meta_.size(); ++s) {
        if (present(s)) out.push_back(copy_node(s));
    }
    return out;
}

// Distances from base to the neighbours of one node at one level. The result is empty if base has
// the wrong length, the node is absent, or its level is below the one asked for.
std::vector<AnnHit> Hnsw::neighbour_distances(uint8_t level, uint64_t id, std::span<const float> base) const {
    std::vector<AnnHit> out;
    if (base.size() != dims_) return out;
    UniqueSharedLock lock(nodes_mu_);
    uint32_t s = find_slot(id);
    if (s == kNoSlot || !present(s) || meta_[s].level < level) return out;
    float norm = metric_ == kMetricCosine ? vector_norm(base.data(), dims_) : 0.0f;
    Workspace& ws = workspace();
    ws.batch.clear();
    for (uint32_t n : list(s, level)) {
        // A list can name a slot that was made for an id whose node never arrived. Such a slot has
        // no vector to measure.
        if (present(n)) ws.batch.push_back(n);
    }
    ws.batch_d.resize(ws.batch.size());
    measure(base.data(), norm, ws.batch.data(), ws.batch.size(), ws.batch_d.data(), ws);
    for (size_t j = 0; j < ws.batch.size(); ++j) out.push_back({meta_[ws.batch[j]].id, ws.batch_d[j]});
    return out;
}

// ---- whole-graph replacement -----------------------------------------------------------------

void Hnsw::clear_all() {
    // Slot numbers start again from 0, so any held from before are meaningless. The entry point
    // and the published view are left to the caller.
    slot_of_.clear();
    node_count_ = 0;
    meta_.clear();
    headers_.clear();
    f32_rows_.clear();
    sq8_rows_.clear();
    bit_rows_.clear();
    l0_.clear();
    upper_.clear();
}

// Loads nodes with their links as given, with no search or neighbour selection. The caller holds
// the node and entry locks. A node whose vector does not have the graph's dimensions is left out
// and counted; if an id comes twice, the later accepted copy overwrites the earlier one.
size_t Hnsw::load_locked(std::vector<HnswNode> nodes, bool replace) {
    if (replace) {
        clear_all();
        entry_.reset();
    }
    size_t refused = 0;
    std::optional<std::pair<uint64_t, uint8_t>> best;
    std::vector<uint32_t> slots;
    for (HnswNode& node : nodes) {
        std::optional<size_t> len = decoded_length(node.vector, codec_);
        if (!len || *len != dims_) {
            ++refused;
            continue;
        }
        uint32_t s = slot_for(node.id);
        put_node(s, std::move(node.vector), node.header, node.level, node.tombstone);
        for (unsigned l = 0; l <= node.level && l < node.neighbours.size(); ++l) {
            slots.clear();
            // Neighbours get a slot whether or not they have been loaded yet, so the nodes may
            // come in any order.
            for (uint64_t n : node.neighbours[l]) slots.push_back(slot_for(n));
            list_assign(s, l, slots);
        }
        // The highest level wins, and on a tie the node that came earlier. If nothing is loaded,
        // entry_ is not touched.
        if (!best || node.level > best->second) best.emplace(node.id, node.level);
    }
    if (best) entry_ = best;
    publish_view();
    if (refused > 0) {
        log::warn("orvanel::hnsw", "vector graph kept out nodes whose vector does not decode to its dimensions",
                  {{"refused", refused}, {"dims", dims_}});
    }
    return refused;
}

size_t Hnsw::load_nodes(std::vector<HnswNode> nodes) {
    Lock nodes_lock(nodes_mu_);
    Lock entry_lock(entry_mu_);
    return load_locked(std::move(nodes), false);
}

size_t Hnsw::replace_nodes(std::vector<HnswNode> nodes) {
    Lock nodes_lock(nodes_mu_);
    Lock entry_lock(entry_mu_);
    return load_locked(std::move(nodes), true);
}

// Adds logged nodes to a graph that may already hold newer ones. A node already present is kept
// and the loaded copy dropped, which also means that of two copies in the input the first accepted
// one stands. live runs under the node lock, so it must not call back into this graph; without it,
// the logged headers are used.
Hnsw::RestoreCounts Hnsw::restore_nodes(std::vector<HnswNode> nodes, const LiveHeader& live) {
    RestoreCounts counts;
    // Shared, as an insert holds it: a compaction pass cannot adopt its mirror in between.
    SharedLock mirror_lock(mirror_mu_);
    UniqueLock nodes_lock(nodes_mu_);
    UniqueLock entry_lock(entry_mu_);
    // Collected before anything is loaded, so that it holds just the nodes that were here already.
    std::vector<uint32_t> earlier;
    for (uint32_t s = 0; s < meta_.size(); ++s) {
        if (present(s)) earlier.push_back(s);
    }
    std::vector<uint32_t> loaded;
    std::vector<uint32_t> slots;
    std::optional<std::pair<uint64_t, uint8_t>> best;
    // The nodes left out, by id: their lists show what the loaded nodes reached through them.
    absl::flat_hash_map<uint64_t, const HnswNode*> gone;
    for (HnswNode& node : nodes) {
        const uint32_t held = find_slot(node.id);
        const bool newer_held = held != kNoSlot && present(held);
        if (node.tombstone) {
            ++counts.withdrawn;
            // gone points into nodes, which is not resized while the map is in use. An id that
            // this graph holds is not gone, whatever the old copy says.
            if (!newer_held) gone[node.id] = &node;
            continue;
        }
        std::optional<size_t> len = decoded_length(node.vector, codec_);
        if (!len || *len != dims_) {
            ++counts.refused;
            if (!newer_held) gone[node.id] = &node;
            continue;
        }
        if (newer_held) continue;
        std::optional<RecordHeader> header = node.header;
        if (live) header = live(node.id);
        // A vector blob rewritten since this copy (an update gives it a new valid_at) has its
        // body for a vector now, which the caller indexes again; the copy is out of date.
        if (header && header->kind == RecordKind::VectorBlob && header->valid_at != node.header.valid_at) {
            header.reset();
        }
        if (!header) {
            ++counts.not_live;
            gone[node.id] = &node;
            continue;
        }
        uint32_t s = slot_for(node.id);
        put_node(s, std::move(node.vector), *header, node.level, node.tombstone);
        for (unsigned l = 0; l <= node.level && l < node.neighbours.size(); ++l) {
            slots.clear();
            for (uint64_t n : node.neighbours[l]) slots.push_back(slot_for(n));
            list_assign(s, l, slots);
        }
        loaded.push_back(s);
        if (!best || node.level > best->second) best.emplace(node.id, node.level);
    }
    Workspace& ws = workspace();
    std::vector<float> values(dims_);
    // Repairs the loaded part before the earlier nodes are linked, since their searches start from
    // it.
    relink_around_gone(loaded, gone, ws);
    if (best && earlier.empty()) {
        entry_ = best;
    } else if (best) {
        // The earlier nodes were linked among themselves only and nothing loaded points at them:
        // each is linked again as an insert would be, from the loaded part's entry, and takes
        // the entry point back when its level is higher.
        entry_ = best;
        for (uint32_t s : earlier) {
            const uint8_t level = meta_[s].level;
            // Links among the earlier nodes are dropped so that each is linked afresh through the
            // loaded part.
            for (unsigned l = 0; l <= level; ++l) list_assign(s, l, {});
            const float* v = vec(s, values.data());
            if (v != values.data()) std::copy(v, v + dims_, values.begin());
            link_locked(s, level, values.data(), meta_[s].norm, ws);
        }
    }
    // Still under this graph's lock: a delete that follows marks this graph, then the mirror.
    if (mirror_) {
        for (uint32_t s : loaded) {
            if (meta_[s].state != kPresent) continue;
            const float* v = vec(s, values.data());
            mirror_->insert_if_absent(meta_[s].id, headers_[s], std::vector<float>(v, v + dims_));
        }
    }
    publish_view();
    // With one of the two parts empty, no links were made between them and nothing is appended.
    if (loaded.empty() || earlier.empty()) return counts;

    SharedLock log_lock(log_mu_);
    std::shared_ptr<HnswNodeLog> log = node_log_;
    if (!log) return counts;
    const uint64_t turn = take_append_turn();
    std::vector<HnswNode> touched;
    ws.visited.begin(meta_.size());
    // Copies are taken under the node lock and written after its release. The log lock is held
    // from before that release until they are appended, so an exclusive holder such as
    // snapshot_nodes_at_cut waits for them.
    for (uint32_t s : earlier) copy_linked(s, touched, ws);
    entry_lock.unlock();
    nodes_lock.unlock();
    append_copies(*log, touched, turn);
    return counts;
}

// The running graph kept the left-out nodes as tombstones, which still led searches through
// their region; without them a region may hang on nothing but the links that led to them, and a
// search that enters the graph elsewhere no longer finds it. Each loaded node that listed one
// re-selects that list, as a replace repairs the nodes that listed the replaced node: from what
// it still holds and what the left-out nodes listed at that level.
void Hnsw::relink_around_gone(std::span<const uint32_t> loaded,
                              const absl::flat_hash_map<uint64_t, const HnswNode*>& gone, Workspace& ws) {
    std::vector<float> base(dims_);
    std::vector<uint32_t> cands;
    for (uint32_t s : loaded) {
        for (unsigned l = 0; l <= meta_[s].level; ++l) {
            auto own = list(s, l);
            // A list whose neighbours are all present lost nothing and stays as it was loaded.
            if (std::all_of(own.begin(), own.end(),
                            [this](uint32_t r) REQUIRES_SHARED(nodes_mu_) { return present(r); }))
                continue;
            cands.clear();
            ws.visited.begin(meta_.size());
            // Marking s as visited keeps it from becoming its own neighbour, since a left-out node
            // often lists it back.
            ws.visited.set(s);
            auto offer = [&](uint32_t r) REQUIRES_SHARED(nodes_mu_) {
                if (present(r) && meta_[r].level >= l && !ws.visited.test_and_set(r)) cands.push_back(r);
            };
            // If s lists A and X, and the left-out X listed A, B and s, the candidates are A and
            // B. This goes one step: a left-out node listed by X is not followed further.
            for (uint32_t r : own) {
                if (present(r)) {
                    offer(r);
                    continue;
                }
                auto it = gone.find(meta_[r].id);
                if (it == gone.end() || it->second->neighbours.size() <= l) continue;
                for (uint64_t id : it->second->neighbours[l]) {
                    // find_slot, not slot_for: the repair must not make new slots while it walks
                    // the lists.
                    if (uint32_t t = find_slot(id); t != kNoSlot) offer(t);
                }
            }
            const float* v = vec(s, base.data());
            ws.batch_d.resize(cands.size());
            measure(v, meta_[s].norm, cands.data(), cands.size(), ws.batch_d.data(), ws);
            ws.pairs.clear();
            for (size_t j = 0; j < cands.size(); ++j) ws.pairs.push_back({ws.batch_d[j], cands[j], meta_[cands[j]].id});
            // Level 0 may keep m0_ links and the others m_, so with M = 16 that is 32 and 16.
            select_neighbours(s, v, meta_[s].norm, ws.pairs, l == 0 ? m0_ : m_, l, ws.sel2, ws, false);
            list_assign(s, l, ws.sel2);
        }
    }
}

// previous is declared outside the block so that, if this was the last reference, the old graph is
// destroyed after the lock is released.
void Hnsw::set_mirror(std::shared_ptr<Hnsw> mirror) {
    std::shared_ptr<Hnsw> previous;
    {
        Lock lock(mirror_mu_);
        previous = std::exchange(mirror_, std::move(mirror));
    }
}

// Replaces this graph's nodes with the mirror's. The exclusive mirror lock waits for writers that
// hold it shared, so each of them has reached both graphs or neither. The snapshot is taken before
// the node lock, which keeps readers of this graph out for the load alone.
void Hnsw::adopt_mirror() {
    std::shared_ptr<Hnsw> mirror;
    {
        Lock mirror_lock(mirror_mu_);
        if (!mirror_) return;
        std::vector<HnswNode> nodes = mirror_->snapshot_nodes();
        Lock nodes_lock(nodes_mu_);
        Lock entry_lock(entry_mu_);
        load_locked(std::move(nodes), true);
        // The move leaves mirror_ null, so later writes go to this graph alone. The old mirror is
        // released after the locks.
        mirror = std::move(mirror_);
    }
}

// The exclusive lock waits for appends in progress, so none is split between two logs.
void Hnsw::attach_persistence(std::shared_ptr<HnswNodeLog> log) {
    std::shared_ptr<HnswNodeLog> previous;
    {
        Lock lock(log_mu_);
        previous = std::exchange(node_log_, std::move(log));
    }
}

// Writes a manifest from the last published view. The shared pointer keeps the log alive after the
// lock is dropped, so the write does not hold up other users of the lock. Without a log the result
// is an empty optional, not an error.
Result<std::optional<HnswManifest>> Hnsw::flush_manifest() {
    std::shared_ptr<HnswNodeLog> log;
    {
        SharedLock lock(log_mu_);
        log = node_log_;
    }
    if (!log) return std::optional<HnswManifest>{};
    ManifestView view = manifest_view();
    ORVANEL_ASSIGN(HnswManifest manifest, log->write_manifest(view.entry_id, view.entry_level, view.count));
    return std::optional<HnswManifest>(std::move(manifest));
}

std::vector<HnswNode> Hnsw::snapshot_nodes_at_cut(const std::function<void()>& at_cut) const {
    // Node lock first, as an insert takes them: an insert that linked before this holds the log
    // lock until its copies are appended, so the exclusive hold below waits for them.
    UniqueSharedLock nodes_lock(nodes_mu_);
    Lock log_lock(log_mu_);
    // Runs with both locks held, so it must not call anything that takes either one. No append can
    // land between this call and the end of the copying.
    at_cut();
    std::vector<HnswNode> out;
    out.reserve(node_count_);
    for (uint32_t s = 0; s < meta_.size(); ++s) {
        if (present(s)) out.push_back(copy_node(s));
    }
    return out;
}

// Runs fn while no append can proceed, with the published entry point and count. fn must not call
// flush_manifest or another method that takes the log lock.
void Hnsw::with_appends_held(const std::function<void(uint64_t, uint8_t, uint64_t)>& fn) const {
    Lock log_lock(log_mu_);
    ManifestView view = manifest_view();
    fn(view.entry_id, view.entry_level, view.count);
}

}  // namespace orvanel::hnsw

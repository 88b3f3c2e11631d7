// Adjacency file encoding and its buffered writer.
#include "graph/adjacency_file.h"

#include <cstring>
#include <string>

#include "core/bytes.h"

namespace orvanel::graph {
namespace {

// Packs frozen edges into the fixed-stride entries that RunReader decodes, and appends bytes to a
// new file through one 64 KiB buffer. Times become whole ticks above the run's base, and a value
// the run cannot hold exactly is an error, never rounded. A caller claims room, has
// encode_adj_entry fill it, and must call finish at the end, since bytes left in the buffer reach
// the file only through a flush.
void store_width(uint8_t* p, uint64_t v, uint8_t width) {
    for (uint8_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tick count of `value` in a run's time field, or nullopt when it does not land on a tick.
std::optional<uint64_t> ticks_of(int64_t value, int64_t base, uint64_t tick, uint8_t width, bool* below) {
    *below = value < base;
    if (*below) return std::nullopt;
    // Subtracting as unsigned gives the true distance even where the signed difference would
    // overflow. With base 400 and tick 200, value 1000 gives 600 and so 3 ticks, while 1100 leaves
    // a remainder of 100 and is refused.
    uint64_t d = static_cast<uint64_t>(value) - static_cast<uint64_t>(base);
    uint64_t t = tick == 1 ? d : d / tick;
    if (tick != 1 && d % tick != 0) return std::nullopt;
    if (t > max_ticks(width)) return std::nullopt;
    return t;
}

}  // namespace

fs::Path adjacency_tmp_path(const fs::Path& path) {
    fs::Path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

std::vector<uint8_t> encode_adjacency_header(uint32_t run_count, uint64_t total_entries) {
    // The zero fill also supplies header bytes 24 to 31, which no store below touches.
    std::vector<uint8_t> out(kAdjacencyHeaderSize, 0);
    std::memcpy(out.data(), kAdjacencyMagic, 8);
    store_le(out.data() + 8, kAdjacencyVersion);
    store_le(out.data() + 12, run_count);
    store_le(out.data() + 16, total_entries);
    return out;
}

Status encode_adj_entry(const TypeRun& run, const FrozenEdge& e, uint32_t episode_index, uint8_t* out) {
    const EntryLayout& l = run.layout;
    bool below = false;
    auto valid = ticks_of(e.valid_at, run.valid_base, run.valid_tick, l.valid_width, &below);
    if (!valid) {
        return fail(EngineError::codec(below ? "valid_at underflow vs run base"
                                             : "valid_at does not land on a run tick (would lose precision)"));
    }
    // An open edge skips the tick arithmetic and keeps all-ones, 65535 at width 2, which the
    // reader turns back into kOpenInvalidAt.
    uint64_t invalid = open_ticks(l.invalid_width);
    if (e.invalid_at != kOpenInvalidAt) {
        auto t = ticks_of(e.invalid_at, run.invalid_base, run.invalid_tick, l.invalid_width, &below);
        if (!t) {
            return fail(EngineError::codec(below ? "invalid_at underflow vs run base"
                                                 : "invalid_at does not land on a run tick (would lose precision)"));
        }
        invalid = *t;
    }
    uint64_t rid = e.edge.raw();
    if (l.rid_width == 4) {
        // Only the low half is stored and the reader puts rid_high back, so another high half
        // would decode as a different edge.
        if ((rid >> 32) != run.rid_high) return fail(EngineError::codec("edge_rid high 32 bits do not match run base"));
        rid &= 0xFFFFFFFFu;
    }
    // A version below the base becomes the largest value, so the one width check below refuses it
    // too.
    uint64_t schema_delta = e.schema_ver >= run.schema_base ? e.schema_ver - run.schema_base : UINT64_MAX;
    if (schema_delta >= (uint64_t{1} << (8 * l.schema_width))) {
        return fail(EngineError::codec("schema_ver delta " + std::to_string(schema_delta) + " exceeds u8 range"));
    }
    // Every check comes before the first store, so a refused entry leaves `out` untouched.
    // episode_index is not checked here and must fit episode_width.
    store_width(out, e.neighbour, 4);
    store_width(out + l.valid_offset(), *valid, l.valid_width);
    store_width(out + l.invalid_offset(), invalid, l.invalid_width);
    store_width(out + l.rid_offset(), rid, l.rid_width);
    store_width(out + l.episode_offset(), episode_index, l.episode_width);
    store_width(out + l.schema_offset(), schema_delta, l.schema_width);
    out[l.flags_offset()] = e.flags;
    return {};
}

Result<AdjacencyWriter> AdjacencyWriter::create(const fs::Path& path) {
    AdjacencyWriter w;
    ORVANEL_ASSIGN(w.file_, fs::File::open(path, fs::OpenMode::CreateTruncate));
    w.buffer_.reserve(kBufferSize);
    return w;
}

Status AdjacencyWriter::flush() {
    if (buffer_.empty()) return {};
    ORVANEL_TRY(file_.write_all_at(buffer_, flushed_));
    // Moves on only after a successful write, so a failed flush keeps its bytes and offset() stays
    // the same.
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
}

Status AdjacencyWriter::write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // Emptying a full buffer first keeps n above zero, so each pass makes progress.
        if (buffer_.size() == kBufferSize) ORVANEL_TRY(flush());
        size_t n = std::min(bytes.size(), kBufferSize - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
    return {};
}

Status AdjacencyWriter::pad_to(uint64_t alignment) {
    static const uint8_t zeros[16] = {};
    // The outer remainder turns a full step into none: at alignment 16, offset 40 pads 8 bytes and
    // offset 48 pads 0.
    uint64_t pad = (alignment - offset() % alignment) % alignment;
    return write(std::span<const uint8_t>(zeros, static_cast<size_t>(pad)));
}

Result<uint8_t*> AdjacencyWriter::claim(size_t n) {
    // Flushes early so that the claimed bytes lie in one piece. Fill them before the next call on
    // the writer, which may flush them; offset() counts them at once.
    if (buffer_.size() + n > kBufferSize) ORVANEL_TRY(flush());
    size_t at = buffer_.size();
    buffer_.resize(at + n);
    return buffer_.data() + at;
}

Status AdjacencyWriter::finish() {
    ORVANEL_TRY(flush());
    return file_.close();
}

}  // namespace orvanel::graph

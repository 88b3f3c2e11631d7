// One direction's frozen adjacency: type runs of rows by dense node id, held in memory or read from
// the mapped adjacency file.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/file.h"
#include "core/huge_page_allocator.h"
#include "graph/edge_types.h"

namespace orvanel::graph {

// Byte widths of an adjacency entry's fields, chosen per run as the narrowest that holds every
// entry of the run. The narrowest choice is the 16-byte entry:
//   neighbour u32 | valid ticks u16 | invalid ticks u16 | edge rid low u32 | episode index u16 |
//   schema delta u8 | flags u8
// Wider runs keep the same order with wider fields, so that real microsecond times, edge ids
// beyond 4 GiB of a bucket, many episodes or far-apart schema versions never fail a freeze.
struct EntryLayout {
    uint8_t valid_width = 2;    // 2, 4 or 8
    uint8_t invalid_width = 2;  // 2, 4 or 8; all-ones is the open invalid_at
    uint8_t rid_width = 4;      // 4: low half under the run's rid_high; 8: the whole rid
    uint8_t episode_width = 2;  // 2 or 4: index into the run's episode dictionary
    uint8_t schema_width = 1;   // 1 or 2: schema_ver minus the run's schema_base

    uint32_t valid_offset() const { return 4; }
    uint32_t invalid_offset() const { return 4u + valid_width; }
    uint32_t rid_offset() const { return invalid_offset() + invalid_width; }
    uint32_t episode_offset() const { return rid_offset() + rid_width; }
    uint32_t schema_offset() const { return episode_offset() + episode_width; }
    uint32_t flags_offset() const { return schema_offset() + schema_width; }
    uint32_t stride() const { return flags_offset() + 1; }
    friend bool operator==(const EntryLayout&, const EntryLayout&) = default;
};

// The greatest tick a field of `width` bytes holds: two values below all-ones, as in the u16 form
// (65533), where all-ones marks an open invalid_at; the 8-byte form needs no headroom.
inline uint64_t max_ticks(uint8_t width) {
    return width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 3;
}
inline uint64_t open_ticks(uint8_t width) {
    return width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
}

// All frozen edges of one type in one direction, rows by the dense id of the node they leave from.
struct TypeRun {
    uint32_t type_id = 0;
    std::vector<uint32_t> row_starts;  // row_count + 1 running sums
    uint64_t row_count = 0;
    HugePageVector<FrozenEdge> entries;  // in-memory storage only
    std::vector<uint32_t> episode_dictionary;
    int64_t valid_base = 0;
    uint64_t valid_tick = 1;
    int64_t invalid_base = 0;
    uint64_t invalid_tick = 1;
    uint32_t rid_high = 0;
    uint16_t schema_base = 0;
    EntryLayout layout;
    uint64_t first_entry = 0;
    uint64_t entry_count = 0;
    int64_t max_valid_at = INT64_MIN;
    int64_t min_invalid_at = kOpenInvalidAt;
    uint64_t entries_offset = 0;
    uint64_t dictionary_offset = 0;
    uint32_t dictionary_len = 0;

    // Entries [begin, end) of row r; empty when the run has no row r.
    std::pair<uint64_t, uint64_t> row(uint64_t r) const {
        if (r + 1 >= row_starts.size()) return {0, 0};
        return {row_starts[r], row_starts[r + 1]};
    }
    // Every entry is visible at `as_of`: no per-entry test is needed.
    bool all_visible_at(int64_t as_of) const { return visible_at(max_valid_at, min_invalid_at, as_of); }
};

static_assert(std::endian::native == std::endian::little, "adjacency entries are read in place");

inline uint64_t load_width(const uint8_t* p, uint8_t width) {
    switch (width) {
        case 1:
            return p[0];
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
}

// The visibility rule at one as_of for the entries of one mapped run, in the run's ticks: an
// entry is tested without decoding its times.
struct TickBounds {
    bool valid_none = false;     // as_of lies before the run's valid_base
    uint64_t valid_max = 0;      // else visible entries have valid ticks <= valid_max
    bool invalid_any = false;    // as_of lies before the run's invalid_base: every entry passes
    uint64_t invalid_floor = 0;  // else a closed entry needs invalid ticks > invalid_floor
};

// Reads entries of one run from whichever storage holds them.
class RunReader {
public:
    // `file_base` is the mapped file, or nullptr for a run held in memory.
    RunReader(const TypeRun& run, const uint8_t* file_base)
        : run_(run),
          mem_(file_base ? nullptr : run.entries.data()),
          base_(file_base ? file_base + run.entries_offset : nullptr),
          stride_(run.layout.stride()) {}

    // Asks the cache for entries [b, e) (their first and last line) ahead of a read.
    void prefetch(uint64_t b, uint64_t e) const {
        if (b >= e) return;
        const char* first = mem_ ? reinterpret_cast<const char*>(mem_ + b) : reinterpret_cast<const char*>(at(b));
        const char* last =
            mem_ ? reinterpret_cast<const char*>(mem_ + e) - 1 : reinterpret_cast<const char*>(at(e)) - 1;
        __builtin_prefetch(first);
        if ((reinterpret_cast<uintptr_t>(first) >> 6) != (reinterpret_cast<uintptr_t>(last) >> 6))
            __builtin_prefetch(last);
    }

    uint32_t neighbour(uint64_t i) const {
        if (mem_) return mem_[i].neighbour;
        return static_cast<uint32_t>(load_width(at(i), 4));
    }
    Rid edge(uint64_t i) const {
        if (mem_) return mem_[i].edge;
        uint64_t v = load_width(at(i) + run_.layout.rid_offset(), run_.layout.rid_width);
        return Rid(run_.layout.rid_width == 8 ? v : (uint64_t{run_.rid_high} << 32) | v);
    }
    int64_t valid_at(uint64_t i) const {
        if (mem_) return mem_[i].valid_at;
        uint64_t t = load_width(at(i) + run_.layout.valid_offset(), run_.layout.valid_width);
        return static_cast<int64_t>(static_cast<uint64_t>(run_.valid_base) + t * run_.valid_tick);
    }
    int64_t invalid_at(uint64_t i) const {
        if (mem_) return mem_[i].invalid_at;
        uint8_t w = run_.layout.invalid_width;
        uint64_t t = load_width(at(i) + run_.layout.invalid_offset(), w);
        if (t == open_ticks(w)) return kOpenInvalidAt;
        return static_cast<int64_t>(static_cast<uint64_t>(run_.invalid_base) + t * run_.invalid_tick);
    }
    FrozenEdge entry(uint64_t i) const;

    TickBounds bounds_at(int64_t as_of) const {
        TickBounds b;
        if (as_of < run_.valid_base) {
            b.valid_none = true;
        } else {
            b.valid_max = ticks(static_cast<uint64_t>(as_of) - static_cast<uint64_t>(run_.valid_base), run_.valid_tick);
        }
        if (as_of < run_.invalid_base) {
            b.invalid_any = true;
        } else {
            b.invalid_floor =
                ticks(static_cast<uint64_t>(as_of) - static_cast<uint64_t>(run_.invalid_base), run_.invalid_tick);
        }
        return b;
    }
    // visible_at(valid_at(i), invalid_at(i), as_of), where `b` is bounds_at(as_of).
    bool visible(uint64_t i, int64_t as_of, const TickBounds& b) const {
        if (mem_) return visible_at(mem_[i].valid_at, mem_[i].invalid_at, as_of);
        const EntryLayout& l = run_.layout;
        if (b.valid_none || load_width(at(i) + l.valid_offset(), l.valid_width) > b.valid_max) return false;
        if (b.invalid_any) return true;
        uint64_t t = load_width(at(i) + l.invalid_offset(), l.invalid_width);
        return t == open_ticks(l.invalid_width) || t > b.invalid_floor;
    }

private:
    const uint8_t* at(uint64_t i) const { return base_ + i * stride_; }
    // Microsecond times mostly pack at tick 1: no 64-bit division per run and walk then.
    static uint64_t ticks(uint64_t d, uint64_t tick) { return tick == 1 ? d : d / tick; }

    const TypeRun& run_;
    const FrozenEdge* mem_;
    const uint8_t* base_;
    uint64_t stride_;
};

class CsrSnapshot {
public:
    std::vector<TypeRun> runs;  // ascending type id
    uint64_t total_entries = 0;
    std::optional<fs::Path> path;        // absent: the snapshot stays in memory
    std::optional<fs::Mapping> mapping;  // set once a freeze has written the file

    const TypeRun* find_run(uint32_t type_id) const;
    RunReader reader(const TypeRun& run) const { return RunReader(run, mapping ? mapping->data() : nullptr); }
};

}  // namespace orvanel::graph

// A property find read a chunk at a time, so that a streamed result holds one chunk and not
// the whole list, nor the list of its candidates.
//
// What a chunked read sees under concurrent writes: the open fixes only the highest candidate
// id (of the property index's entries for the pair, or of every record id of the kind for a
// walk), and each chunk gathers the candidates from its position up to that ceiling, in
// ascending order, and reads and matches them then. So a record is returned if and only if its
// id lies within the ceiling, it is a candidate when its chunk gathers it and it matches when
// that chunk reads it: one that stays live and matching throughout is returned exactly once,
// one deleted (or changed so that it no longer matches) before its chunk reads it is not, and
// the order is ascending record id. A new record takes an id past every one of its kind, so one
// created after the open is never returned. A whole find reads its candidates one by one under
// the same rule: it is one chunk of them all, so chunking changes nothing a reader can tell
// apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/request_memory.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

// How much one chunk may hold: it ends after `items` records, or after the record that brings
// its bodies and property values to `bytes` (a chunk holds at least one record unless the find
// is over).
struct ChunkBound {
    size_t items = std::numeric_limits<size_t>::max();
    size_t bytes = std::numeric_limits<size_t>::max();
};

// The bytes a found record weighs in a chunk: its body and its property keys and values.
size_t chunk_weight(const StoredRecord& record);

// A result read whole, handed out a chunk at a time: moves rows from `at` on into the chunk
// until `bound` is met, each row weighing `weight(row)` bytes.
template <typename Row, typename Weight>
std::vector<Row> take_chunk(std::vector<Row>& rows, size_t& at, ChunkBound bound, Weight weight) {
    std::vector<Row> out;
    size_t bytes = 0;
    while (at < rows.size() && out.size() < bound.items && bytes < bound.bytes) {
        bytes += weight(rows[at]);
        out.push_back(std::move(rows[at++]));
    }
    return out;
}

class FindReader {
public:
    virtual ~FindReader() = default;
    // The next matches in order, within `bound`; empty once the find is over. An error (the
    // database closed meanwhile, a read failed) ends the find.
    virtual Result<std::vector<StoredRecord>> next(ChunkBound bound) = 0;
    // No record is left to read: the next chunk is empty.
    virtual bool over() const = 0;
};

// The most candidates one gather of the property index hands a chunk, and the least a walk's
// pass gathers: what a chunk gathers stays well inside the room its stream took for it (8 bytes
// an id), and a walk's pass serves many chunks.
inline constexpr size_t kGatherBatch = 4096;

// Candidate ids in ascending order, the first at least the `from` asked for. `last`: none lies
// past them up to the ceiling. `lasting`: an id not read yet stays a candidate until it is (a
// walk's: ids of a kind never come back once deleted, and a new one lies past the ceiling), so
// the cursor may keep those a chunk did not read rather than gather them again.
struct CandidateBatch {
    std::vector<uint64_t> ids;
    bool last = false;
    bool lasting = false;
};

// Where a find stands between chunks: the next id to read from, the highest candidate at the
// open (ids past it are never read), how many matched so far (for the query's limit), and at
// most the lasting rest of the batch its last chunk gathered, kept only in spare room of the
// request memory (RequestMemory::take_spare; without it the next chunk gathers again). Each chunk
// gathers the candidates it reads from the source as it goes, so an open find holds no list of
// them however many it has.
class FindCursor {
public:
    // A cursor over the ids up to `highest`, the highest candidate at the open (none: over).
    static FindCursor open(std::optional<uint64_t> highest, uint32_t limit) {
        FindCursor c;
        c.limit_ = limit;
        if (highest) {
            c.ceiling_ = *highest;
            c.ended_ = false;
        }
        return c;
    }
    bool over() const { return ended_ || (limit_ != 0 && found_ >= limit_); }
    // Ids of the batch kept for the next chunk.
    size_t kept() const { return batch_.ids.size() - at_; }

    // Reads candidates with `match(rid)` (a Result<std::optional<StoredRecord>>) until the chunk
    // is full or the find is over, gathered by `gather(from, ceiling, most)` (a
    // Result<CandidateBatch> of the ids from `from` to `ceiling`; `most` is what the chunk can
    // still take, and a gather may hand more or fewer).
    template <typename Gather, typename Match>
    Result<std::vector<StoredRecord>> chunk(ChunkBound bound, Gather gather, Match match) {
        std::vector<StoredRecord> out;
        size_t bytes = 0;
        auto full = [&] { return over() || out.size() >= bound.items || bytes >= bound.bytes; };
        while (!full()) {
            if (at_ == batch_.ids.size()) {
                ORVANEL_ASSIGN(batch_, gather(from_, ceiling_, bound.items - out.size()));
                at_ = 0;
                if (batch_.ids.empty()) ended_ = true;
            }
            for (; at_ < batch_.ids.size() && !full(); ++at_) {
                const uint64_t id = batch_.ids[at_];
                ORVANEL_ASSIGN(auto found_one, match(id));
                if (id >= ceiling_) ended_ = true;
                from_ = id + 1;
                if (!found_one) continue;
                bytes += chunk_weight(*found_one);
                out.push_back(std::move(*found_one));
                ++found_;
            }
            if (batch_.last && at_ == batch_.ids.size()) ended_ = true;
        }
        keep_rest();
        return out;
    }

private:
    // Keeps the batch's unread ids for the next chunk where they are lasting and spare room holds
    // the batch; drops them otherwise.
    void keep_rest() {
        if (over() || !batch_.lasting || at_ == batch_.ids.size()) return drop_batch();
        const size_t need = batch_.ids.capacity() * sizeof(uint64_t);
        if (room_.bytes() < need) {
            auto more = RequestMemory::process().take_spare(need - room_.bytes());
            if (!more) return drop_batch();
            room_.merge(std::move(*more));
        }
    }
    void drop_batch() {
        batch_ = {};
        at_ = 0;
        room_ = {};
    }

    uint64_t from_ = 0;
    uint64_t ceiling_ = 0;
    bool ended_ = true;  // an open with no candidate is over at once
    size_t found_ = 0;
    uint32_t limit_ = 0;  // 0: no limit
    CandidateBatch batch_;
    size_t at_ = 0;
    RequestMemory::Hold room_;
};

// The reader both engines hand out: `read(query, candidates, bound)` reads the next chunk.
template <typename Read>
class CursorFindReader final : public FindReader {
public:
    CursorFindReader(FindByPropertyQuery query, FindCursor cursor, Read read)
        : query_(std::move(query)), cursor_(std::move(cursor)), read_(std::move(read)) {}
    Result<std::vector<StoredRecord>> next(ChunkBound bound) override {
        if (cursor_.over()) return std::vector<StoredRecord>{};
        return read_(query_, cursor_, bound);
    }
    bool over() const override { return cursor_.over(); }

private:
    const FindByPropertyQuery query_;
    FindCursor cursor_;
    Read read_;
};

template <typename Read>
std::unique_ptr<FindReader> cursor_reader(FindByPropertyQuery query, FindCursor cursor, Read read) {
    return std::make_unique<CursorFindReader<Read>>(std::move(query), std::move(cursor), std::move(read));
}

}  // namespace orvanel::engine

// A property find read a chunk at a time, so that a streamed result holds one chunk and not
// the whole list.
//
// What a chunked read sees under concurrent writes: the candidates (the property index's
// entries for the pair, or every record id for a walk) are fixed when the find opens, and each
// candidate is read and matched when its chunk reads it. So a record is returned if and only if
// it was a candidate at the open and matches when its chunk is read: one created after the open
// is never returned, one deleted (or changed so that it no longer matches) before its chunk is
// read is not returned, one that stays live and matching throughout is returned exactly once,
// and the order is ascending record id. A whole find reads its candidates one by one under the
// same rule: it is one chunk of them all, so chunking changes nothing a reader can tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/error.h"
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

// The state both engines keep between chunks: the candidates in ascending order, the next one
// to read, and how many matched so far (for the query's limit).
struct FindCandidates {
    std::vector<uint64_t> rids;
    size_t next = 0;
    size_t found = 0;
    uint32_t limit = 0;  // 0: no limit

    bool over() const { return next == rids.size() || (limit != 0 && found >= limit); }
    // Reads candidates from `next` with `match(rid)` (a Result<std::optional<StoredRecord>>)
    // until the chunk is full or the find is over.
    template <typename Match>
    Result<std::vector<StoredRecord>> chunk(ChunkBound bound, Match match) {
        std::vector<StoredRecord> out;
        size_t bytes = 0;
        while (!over() && out.size() < bound.items && bytes < bound.bytes) {
            ORVANEL_ASSIGN(auto found_one, match(rids[next]));
            ++next;
            if (!found_one) continue;
            bytes += chunk_weight(*found_one);
            out.push_back(std::move(*found_one));
            ++found;
        }
        return out;
    }
};

// The reader both engines hand out: `read(query, candidates, bound)` reads the next chunk.
template <typename Read>
class CandidateFindReader final : public FindReader {
public:
    CandidateFindReader(FindByPropertyQuery query, FindCandidates candidates, Read read)
        : query_(std::move(query)), candidates_(std::move(candidates)), read_(std::move(read)) {}
    Result<std::vector<StoredRecord>> next(ChunkBound bound) override {
        if (candidates_.over()) return std::vector<StoredRecord>{};
        return read_(query_, candidates_, bound);
    }
    bool over() const override { return candidates_.over(); }

private:
    const FindByPropertyQuery query_;
    FindCandidates candidates_;
    Read read_;
};

template <typename Read>
std::unique_ptr<FindReader> candidate_reader(FindByPropertyQuery query, FindCandidates candidates, Read read) {
    return std::make_unique<CandidateFindReader<Read>>(std::move(query), std::move(candidates), std::move(read));
}

}  // namespace orvanel::engine

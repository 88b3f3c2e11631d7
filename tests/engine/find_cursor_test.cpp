// The find cursor over a source that changes between its chunks: the chunks together give the
// candidates that were there throughout exactly once, in order, whatever a gather hands at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/find_reader.h"

namespace orvanel::engine {
namespace {

StoredRecord record(uint64_t id) {
    StoredRecord r;
    r.header.rid = Rid(id);
    r.body.resize(1);  // a byte, so that a byte bound counts it
    return r;
}

// Candidates as an engine keeps them, ordered; ids divisible by 5 do not match, nor do ids gone
// from the set by the time they are read. `batch`: what a gather hands at least (0: what the chunk
// can take, as the property index's), as a walk's pass over an unordered index does; `lasting`:
// whether the cursor may keep what a chunk did not read.
struct Source {
    std::set<uint64_t> ids;
    size_t batch = 0;
    bool lasting = false;
    size_t gathers = 0;

    Result<std::vector<StoredRecord>> chunk(FindCursor& cursor, ChunkBound bound) {
        auto gather = [&](uint64_t from, uint64_t ceiling, size_t most) -> Result<CandidateBatch> {
            ++gathers;
            CandidateBatch out;
            out.lasting = lasting;
            const size_t want = batch ? std::max(most, batch) : std::min(most, kGatherBatch);
            auto it = ids.lower_bound(from);
            for (; it != ids.end() && *it <= ceiling && out.ids.size() < want; ++it) out.ids.push_back(*it);
            out.last = it == ids.end() || *it > ceiling;
            return out;
        };
        auto match = [&](uint64_t id) -> Result<std::optional<StoredRecord>> {
            if (id % 5 == 0 || !ids.contains(id)) return std::nullopt;
            return record(id);
        };
        return cursor.chunk(bound, gather, match);
    }
};

std::vector<uint64_t> ids_of(const std::vector<StoredRecord>& records) {
    std::vector<uint64_t> out;
    for (const auto& r : records) out.push_back(r.header.rid.raw());
    return out;
}

TEST(FindCursor, ChunksCoverTheCandidatesThroughWritesBetweenThem) {
    struct Case {
        const char* what;
        size_t batch;
        bool lasting;
        ChunkBound bound;
        size_t most_gathers;
    };
    const Case cases[] = {
        {"gathers of what the chunk takes", 0, false, ChunkBound{7}, SIZE_MAX},
        {"gathers of a whole batch, the rest dropped", kGatherBatch, false, ChunkBound{7}, SIZE_MAX},
        {"gathers of a whole batch, the rest kept for the next chunks", kGatherBatch, true, ChunkBound{7}, 3},
        {"chunks of more than a batch", 0, false, ChunkBound{kGatherBatch + 10}, SIZE_MAX},
        {"a byte bound: one record a chunk", kGatherBatch, true, ChunkBound{SIZE_MAX, 1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source source;
        source.batch = c.batch;
        source.lasting = c.lasting;
        // Ids 3, 6, ... past two batches, so that a gather ends inside them and between them.
        for (uint64_t id = 3; id <= 3 * (2 * kGatherBatch + 5); id += 3) source.ids.insert(id);
        const uint64_t top = *source.ids.rbegin();
        FindCursor cursor = FindCursor::open(top, 0);

        std::vector<uint64_t> got;
        std::set<uint64_t> expected;
        for (uint64_t id : source.ids)
            if (id % 5 != 0) expected.insert(id);
        size_t chunks = 0;
        while (!cursor.over()) {
            auto chunk = source.chunk(cursor, c.bound);
            ASSERT_TRUE(chunk.has_value());
            ASSERT_LE(chunk->size(), c.bound.bytes == 1 ? 1 : c.bound.items);
            for (uint64_t id : ids_of(*chunk)) got.push_back(id);
            ++chunks;
            if (got.empty() || cursor.over()) continue;
            // Writes between chunks: the next candidate goes; one comes just ahead of the cursor
            // (a candidate when its chunk gathers it), one behind it and one past the ceiling
            // (never read).
            const uint64_t last = got.back();
            if (auto next = source.ids.upper_bound(last); next != source.ids.end()) {
                expected.erase(*next);
                source.ids.erase(next);
            }
            if (!c.lasting) {  // a lasting source has no new candidate below the ceiling
                source.ids.insert(last + 1);
                if ((last + 1) % 5 != 0) expected.insert(last + 1);
            }
            source.ids.insert(last - 1);
            source.ids.insert(top + chunks);
        }
        EXPECT_EQ(got, std::vector<uint64_t>(expected.begin(), expected.end()));
        EXPECT_TRUE(source.chunk(cursor, c.bound)->empty()) << "over stays over";
        EXPECT_LE(source.gathers, c.most_gathers);
        EXPECT_EQ(cursor.kept(), 0u) << "an ended find keeps nothing";
    }
}

TEST(FindCursor, LimitCountsAcrossChunksAndAnEmptyOpenIsOver) {
    Source source;
    for (uint64_t id = 1; id <= 100; ++id) source.ids.insert(id);
    FindCursor cursor = FindCursor::open(100, 10);
    std::vector<size_t> sizes;
    while (!cursor.over()) sizes.push_back(source.chunk(cursor, ChunkBound{3})->size());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1}));

    FindCursor empty = FindCursor::open(std::nullopt, 0);
    EXPECT_TRUE(empty.over());
    source.gathers = 0;
    EXPECT_TRUE(source.chunk(empty, ChunkBound{3})->empty());
    EXPECT_EQ(source.gathers, 0u);
}

// A chunk that reads the last candidate ends the find without a further gather: a walk's
// gather is a pass over every record.
TEST(FindCursor, TheLastBatchEndsTheFindWithoutAnotherGather) {
    Source source;
    source.batch = kGatherBatch;
    for (uint64_t id = 1; id <= 50; ++id) source.ids.insert(id);
    FindCursor cursor = FindCursor::open(50, 0);
    EXPECT_EQ(source.chunk(cursor, ChunkBound{})->size(), 40u);
    EXPECT_TRUE(cursor.over());
    EXPECT_EQ(source.gathers, 1u);
}

}  // namespace
}  // namespace orvanel::engine

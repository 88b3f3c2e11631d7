// A QueryEpisodes page read a chunk at a time, so that a streamed page holds one chunk of rows
// and not the whole page.
//
// What a chunked page sees under concurrent writes: which episodes make the page, their order
// and the next page's position are fixed when the query opens, from the index as it stands
// then (as a whole page is); each row is read from the index when its chunk is read. An episode
// is filed once and never removed, so the rows are those of the page at the open: one recorded
// after the open is not on this page (it is on a later one when its id sorts after the
// position), and the cursor is the one the page had at the open. Were an id filed again
// meanwhile, its row carries what the index holds when its chunk is read. A database that
// closes meanwhile ends the read with the error a new query would meet.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/u128.h"
#include "engine/find_reader.h"
#include "engine/queries.h"

namespace orvanel::engine {

class EpisodeQueryReader {
public:
    // Reads the rows of `ids` from `at` on within `bound` and advances `at` past the ids read.
    using Read =
        std::move_only_function<Result<std::vector<EpisodeRow>>(std::span<const U128> ids, size_t& at, ChunkBound)>;

    EpisodeQueryReader(std::vector<U128> ids, std::optional<U128> next_after, Read read)
        : ids_(std::move(ids)), next_after_(next_after), read_(std::move(read)) {}

    // The next rows of the page in order, within `bound`; empty once the page is over. An
    // error ends the read.
    Result<std::vector<EpisodeRow>> next(ChunkBound bound) {
        if (over()) return std::vector<EpisodeRow>{};
        return read_(ids_, at_, bound);
    }
    bool over() const { return at_ == ids_.size(); }
    // How many rows the page holds.
    size_t page_size() const { return ids_.size(); }
    // The id of the page's last row when more matches follow it: the next page's position.
    const std::optional<U128>& next_after() const { return next_after_; }

private:
    const std::vector<U128> ids_;
    const std::optional<U128> next_after_;
    size_t at_ = 0;
    Read read_;
};

}  // namespace orvanel::engine

#include "episode/chain.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/check.h"
#include "episode/journal_format.h"

namespace orvanel::episode {

std::vector<EpisodeRecord> walk_chain(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit,
                                      const ChainLookup& find) {
    const uint32_t max_steps = limit == 0 ? UINT32_MAX : limit;
    std::vector<EpisodeRecord> out;
    absl::flat_hash_set<EpisodeUlid> visited;
    EpisodeUlid current = start;
    bool done = false;
    while (!done && out.size() < max_steps) {
        if (!visited.insert(current).second) break;  // a cycle
        auto record = find(current);
        if (!record) break;
        if ((end && current == *end) || record->parent_ulid.is_zero())
            done = true;
        else
            current = record->parent_ulid;
        out.push_back(std::move(*record));
    }
    return out;
}

std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit) {
    return walk_chain(start, end, limit, [&](const EpisodeUlid& id) {
        return journal.read_index([&](const EpisodeIndex& index) -> std::optional<EpisodeRecord> {
            const EpisodeRecord* r = index.find(id);
            if (!r) return std::nullopt;
            return r->clone();
        });
    });
}

Result<std::vector<EpisodeRecord>> walk_journal_file_chain(const fs::Path& path, EpisodeUlid start,
                                                           std::optional<EpisodeUlid> end, uint32_t limit) {
    if (!fs::path_exists(path)) return std::vector<EpisodeRecord>{};
    // Every frame is decoded once, in file order, so a damaged one fails the call wherever it
    // lies and the earliest failure is the one reported; only the frames' places are kept, and
    // the few records the walk reaches are decoded again from the image.
    ORVANEL_ASSIGN(const std::vector<uint8_t> image, EpisodeJournal::read_image(path));
    ZstdDecompressor zstd;
    std::vector<uint8_t> scratch;
    absl::flat_hash_map<EpisodeUlid, FrameView> by_id;
    FrameScanner scan(image);
    while (auto frame = scan.next()) {
        ORVANEL_ASSIGN(EpisodeRecord r, decode_frame(*frame, zstd, scratch));
        by_id.insert_or_assign(r.ulid, *frame);
    }
    return walk_chain(start, end, limit, [&](const EpisodeUlid& id) -> std::optional<EpisodeRecord> {
        auto it = by_id.find(id);
        if (it == by_id.end()) return std::nullopt;
        auto again = decode_frame(it->second, zstd, scratch);
        ORVANEL_CHECK(again.has_value(), "a journal frame decoded once fails the second time");
        return std::move(*again);
    });
}

}  // namespace orvanel::episode

// Episode records for index and query tests: an id, a time and the fields the filters read.
#pragma once

#include <string>
#include <vector>

#include "episode/record.h"

namespace orvanel::episode {

inline EpisodeRecord rec(uint64_t id, int64_t valid_from, std::string actor = "a", std::vector<uint64_t> subjects = {},
                         std::vector<uint64_t> props = {}, uint8_t intent = 1, ConflictClass cls = ConflictClass::A) {
    EpisodeRecord r;
    r.header = EpisodeRecord::header_at(valid_from);
    r.ulid = EpisodeUlid{id, 0};
    r.actor = std::move(actor);
    r.intent = intent;
    r.subject_rids = std::move(subjects);
    r.propagation_rids = std::move(props);
    r.conflict_class = cls;
    return r;
}

}  // namespace orvanel::episode

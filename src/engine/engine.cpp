// The default bodies of the Engine interface, and the server information both engines answer.
#include "engine/engine.h"

#include <cmath>

namespace orvanel::engine {

ServerInfo server_info(std::string_view engine_name, MonoClock::time_point started) {
    return ServerInfo{.version = std::string(kServerVersion),
                      .engine = std::string(engine_name),
                      .uptime_ms = elapsed_ms(started),
                      .reserved_count = 0};
}

std::optional<std::string> non_finite_component(std::span<const float> vector) {
    for (size_t i = 0; i < vector.size(); ++i) {
        if (!std::isfinite(vector[i])) return "vector component " + std::to_string(i) + " is not finite";
    }
    return std::nullopt;
}

Result<std::vector<TimelineVersion>> Engine::get_timeline(Rid, int64_t, int64_t) {
    return fail(EngineError::not_implemented());
}

Result<std::vector<EpisodeRow>> Engine::stream_episodes(episode::EpisodeStreamFilter filter) {
    auto chunk = stream_episodes(std::move(filter), EpisodeListRange{});
    if (!chunk) return fail(chunk.error());
    return std::move(chunk->rows);
}

Result<bool> Engine::tombstone_at(Rid, int64_t) { return fail(EngineError::not_implemented()); }

Result<std::vector<Rid>> Engine::tombstone_at_batch(std::vector<TombstoneItem> items) {
    std::vector<Rid> rejected;
    for (const TombstoneItem& item : items) {
        if (!tombstone_at(item.rid, item.invalid_at)) rejected.push_back(item.rid);
    }
    return rejected;
}

}  // namespace orvanel::engine

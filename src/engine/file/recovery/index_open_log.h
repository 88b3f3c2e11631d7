// What an index log's open logs besides its own outcome line: a persistence it could not
// create, and a fast path it refused.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "engine/file/database.h"
#include "index/fast_path.h"

namespace orvanel::engine {

void warn_not_created(const Database& db, std::string_view message, const EngineError& error);

// The persistence that `create` made, or null after the warning `message` with its error.
template <typename P>
std::shared_ptr<P> created_or_warn(const Database& db, Result<std::shared_ptr<P>> created, std::string_view message) {
    if (created) return std::move(*created);
    warn_not_created(db, message, created.error());
    return nullptr;
}

// Stale: the warning "manifest stale (recovered LSN < WAL high-water), falling back to iter_live
// rebuild" with `index` and `reason`. Unavailable: `unavailable` at info with `reason`.
void log_refused(const Database& db, std::string_view index, std::string_view unavailable, index::FastPathKind kind,
                 std::string_view reason);

}  // namespace orvanel::engine

// DatabaseRegistry: the open databases by exact name, each shared by reference count with the
// operations that looked it up and with its background jobs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "engine/file/database.h"

namespace orvanel::engine {

class DatabaseRegistry {
public:
    using Ptr = std::shared_ptr<Database>;

    // A counted reference to the database, the entry released at once; null when absent.
    Ptr find(std::string_view name) const { return map_.find(std::string(name)).value_or(nullptr); }

    // Runs fn(Database&) while the name's entry is held (its shard read-locked), as close and
    // flush do, so a drop of that name waits. False when absent.
    template <typename F>
    bool visit(std::string_view name, F&& fn) const {
        return map_.visit(std::string(name), [&](const Ptr& db) { fn(*db); });
    }

    // Registers `db` under `name`; a database registered before under that name is released
    // (outside the shard's lock).
    void insert(const std::string& name, Ptr db);

    // Takes the name out under its shard's write lock; null when absent.
    Ptr remove(std::string_view name) { return map_.erase(std::string(name)).value_or(nullptr); }

    // The registered names in the registry's own visiting order (no defined order).
    std::vector<std::string> names() const;

private:
    ShardedMap<std::string, Ptr> map_;
};

}  // namespace orvanel::engine

// The frame of every per-database operation of the file-backed engine: find the database the
// operation acts on, then hand it over (its find yields a counted reference to the default
// database).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace orvanel::engine {

// op(*db, args...) over the database `find()` yields, or find's error unchanged.
template <typename Find, typename Op, typename... Args>
auto with_database(Find&& find, Op&& op, Args&&... args)
    -> std::invoke_result_t<Op, decltype(*std::declval<std::invoke_result_t<Find>>().value()), Args...> {
    auto db = std::invoke(std::forward<Find>(find));
    if (!db) return fail(std::move(db).error());
    return std::invoke(std::forward<Op>(op), **db, std::forward<Args>(args)...);
}

}  // namespace orvanel::engine

// Summing the log's segment files.
#include "store/high_water.h"

#include <string_view>

namespace orvanel::store {

namespace {

// The text after the last dot; a name whose only dot leads it has no extension.
bool has_wal_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "wal";
}

}  // namespace

Result<uint64_t> wal_high_water(const fs::Path& folder) {
    if (!fs::path_exists(folder)) return uint64_t{0};
    ORVANEL_ASSIGN(auto entries, fs::list_dir(folder));
    uint64_t sum = 0;
    for (const auto& e : entries) {
        if (e.type != fs::EntryType::File || !has_wal_extension(e.name)) continue;
        ORVANEL_ASSIGN(fs::File f, fs::File::open(folder / e.name, fs::OpenMode::ReadOnly));
        ORVANEL_ASSIGN(uint64_t size, f.size());
        sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
    }
    return sum;
}

}  // namespace orvanel::store

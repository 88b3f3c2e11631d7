// Naming, parsing and listing of segment files.
#include "wal/segment_name.h"

#include <algorithm>
#include <cstdio>

#include "core/data_folder_names.h"
#include "core/file.h"

namespace orvanel::wal {

// Maps segment numbers to file names and back, and uses that to list a folder's log in order and
// check it for lost segments. Listing parses each regular file's name, skips those that do not
// parse, and sorts the rest by number. The numbering check relies on that ascending order, so it
// must be given a sorted list.
std::string segment_file_name(uint64_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(number));
    return buf + std::string(data_folder::kWalSegmentSuffix);
}

// Leading zeros and one leading plus are accepted, so different names can yield the same number.
std::optional<uint64_t> parse_segment_name(std::string_view file_name) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || file_name.substr(dot) != data_folder::kWalSegmentSuffix) return std::nullopt;
    std::string_view stem = file_name.substr(0, dot);
    if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps: with n at 1844674407370955161, digit 5 still
        // fits and digit 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

Result<std::vector<SegmentFile>> list_wal_segments(const std::filesystem::path& folder) {
    ORVANEL_ASSIGN(auto entries, fs::list_dir(folder));
    std::vector<SegmentFile> out;
    for (const auto& e : entries) {
        // Only regular files: the high-water counts nothing else, so positions stay comparable.
        if (e.type != fs::EntryType::File) continue;
        if (auto n = parse_segment_name(e.name)) out.push_back({*n, folder / e.name});
    }
    std::sort(out.begin(), out.end(), [](const SegmentFile& a, const SegmentFile& b) {
        // Names break ties ("7.wal" beside "000007.wal") so that every pass sees one order.
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
    return out;
}

Status check_segment_numbering(std::span<const SegmentFile> segments) {
    const auto name = [](const SegmentFile& s) { return s.path.filename().string(); };
    // The log may start at 0 or 1; a first segment numbered 2 is reported as 1 missing.
    uint64_t next = segments.empty() || segments.front().number == 0 ? 0 : 1;
    const SegmentFile* empty = nullptr;  // the first empty segment met so far
    for (const SegmentFile& seg : segments) {
        // A repeat of the previous number passes: 1, 2, 2 is accepted, but a following 4 fails,
        // naming 3. Testing next > 0 keeps next - 1 from wrapping.
        if (seg.number != next && !(next > 0 && seg.number == next - 1)) {
            const fs::Path missing = seg.path.parent_path() / segment_file_name(next);
            return fail(EngineError::wal("segment " + missing.string() + " is missing before " + name(seg) +
                                         "; the log has lost the records it held"));
        }
        next = seg.number + 1;
        ORVANEL_ASSIGN(fs::File file, fs::File::open(seg.path, fs::OpenMode::ReadOnly));
        ORVANEL_ASSIGN(uint64_t length, file.size());
        if (length == 0) {
            // Empty segments at the end pass, and an empty segment 0 is never held against later
            // ones.
            if (!empty && seg.number != 0) empty = &seg;
        } else if (empty) {
            return fail(EngineError::wal("segment " + empty->path.string() + " is empty before " + name(seg) +
                                         ", which holds records; the log has lost the records it held"));
        }
    }
    return {};
}

}  // namespace orvanel::wal

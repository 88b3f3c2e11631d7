// Record and page ids: a 16-bit bucket or file id over a 48-bit position or page number.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvanel {

inline constexpr uint64_t kPositionMask = (uint64_t{1} << 48) - 1;

// Record id: bucket in the top 16 bits, byte position in the low 48.
class Rid {
public:
    constexpr Rid() = default;
    constexpr explicit Rid(uint64_t raw) : raw_(raw) {}
    // Aborts on a position of 2^48 or more: callers refuse such offsets before they get here.
    static Rid make(uint16_t bucket, uint64_t position);

    constexpr uint64_t raw() const { return raw_; }
    constexpr uint16_t bucket() const { return static_cast<uint16_t>(raw_ >> 48); }
    constexpr uint64_t position() const { return raw_ & kPositionMask; }
    std::string to_string() const;  // "Rid(#bucket:position)"

    friend constexpr auto operator<=>(Rid, Rid) = default;

private:
    uint64_t raw_ = 0;
};

// Page id: file id in the top 16 bits, page number in the low 48.
class PageId {
public:
    constexpr PageId() = default;
    constexpr explicit PageId(uint64_t raw) : raw_(raw) {}
    constexpr PageId(uint16_t file_id, uint64_t page_no)
        : raw_((uint64_t{file_id} << 48) | (page_no & kPositionMask)) {}

    constexpr uint64_t raw() const { return raw_; }
    constexpr uint16_t file_id() const { return static_cast<uint16_t>(raw_ >> 48); }
    constexpr uint64_t page_no() const { return raw_ & kPositionMask; }
    std::string debug_string() const;  // "PageId(raw)"

    friend constexpr auto operator<=>(PageId, PageId) = default;

private:
    uint64_t raw_ = 0;
};

}  // namespace orvanel

template <>
struct std::hash<orvanel::Rid> {
    size_t operator()(orvanel::Rid r) const noexcept { return std::hash<uint64_t>{}(r.raw()); }
};
template <>
struct std::hash<orvanel::PageId> {
    size_t operator()(orvanel::PageId p) const noexcept { return std::hash<uint64_t>{}(p.raw()); }
};

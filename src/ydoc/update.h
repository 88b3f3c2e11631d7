// A validated Y-CRDT v1 update over the caller's bytes (which must outlive the view).
//
// Validation refuses everything the reference library throws on or can never integrate, and a
// little more: values above 2^53 - 1, clock ranges ending past it, zero-length structs and
// delete ranges, invalid UTF-8, Any values nested deeper than 10,000.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ydoc/v1_coding.h"

namespace orvanel::ydoc {

struct Id {
    uint64_t client = 0;
    uint64_t clock = 0;
    friend bool operator==(const Id&, const Id&) = default;
};

enum class StructKind : uint8_t { Gc, Skip, Item };
enum class ParentKind : uint8_t { None, RootKey, ItemId };

// Content kinds, numbered as the low five bits of an item's info byte.
enum ContentRef : uint8_t {
    kDeleted = 1,
    kJson = 2,
    kBinary = 3,
    kString = 4,
    kEmbed = 5,
    kFormat = 6,
    kType = 7,
    kAny = 8,
    kDoc = 9
};

struct ByteRange {
    uint32_t at = 0;
    uint32_t len = 0;
};

struct Struct {
    uint64_t client = 0;
    uint64_t clock = 0;
    uint64_t length = 0;  // in clock units
    uint32_t at = 0;      // byte offset of its info byte
    StructKind kind = StructKind::Gc;
    uint8_t content = 0;  // ContentRef of an item
    bool has_origin = false;
    bool has_right_origin = false;
    ParentKind parent = ParentKind::None;
    bool has_parent_sub = false;
    Id origin;
    Id right_origin;
    Id parent_id;
    ByteRange parent_key;  // root type name (UTF-8)
    ByteRange parent_sub;  // map key (UTF-8)
    ByteRange body;        // the content's bytes as encoded

    uint64_t end() const { return clock + length; }
};

struct DeleteRange {
    uint64_t clock = 0;
    uint64_t length = 0;
};

struct ClientDeletes {
    uint64_t client = 0;
    std::vector<DeleteRange> ranges;
};

// Structs are not kept: they are read again from `bytes` where needed, so that a view costs
// memory in proportion to its delete set, not to its struct count.
struct UpdateView {
    std::span<const uint8_t> bytes;
    uint64_t struct_count = 0;
    std::vector<ClientDeletes> deletes;
    size_t end = 0;  // bytes consumed; anything after is ignored
};

std::expected<UpdateView, UpdateError> decode_update(std::span<const uint8_t> bytes);

}  // namespace orvanel::ydoc

// The generic field loop: key checks, wire-type test, skipping of undeclared fields with the
// depth budget, and the context pairs that failures collect on their way out.
#include "wire/codec.h"

#include <algorithm>
#include <string>

#include <absl/container/inlined_vector.h>

#include "core/check.h"
#include "core/huge_page_allocator.h"
#include "core/utf8.h"

namespace orvanel::wire {

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint:
            return "Varint";
        case WireType::SixtyFourBit:
            return "SixtyFourBit";
        case WireType::LengthDelimited:
            return "LengthDelimited";
        case WireType::StartGroup:
            return "StartGroup";
        case WireType::EndGroup:
            return "EndGroup";
        case WireType::ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    return "?";
}

void MessageTable::index() {
    ORVANEL_CHECK(fields_.size() < 255, "message table too large");
    for (size_t i = 0; i < fields_.size(); ++i) {
        uint32_t n = fields_[i].number;
        ORVANEL_CHECK(n >= 1 && n < (1u << 29), "field number out of range");
        for (size_t j = 0; j < i; ++j) ORVANEL_CHECK(fields_[j].number != n, "field number declared twice");
        if (n < kDense) dense_[n] = static_cast<uint8_t>(i + 1);
        if (fields_[i].reserve) has_repeated_ = true;
    }
}

bool valid_utf8(const uint8_t* p, size_t n) {
    // ASCII runs, the common case, are checked eight bytes at a time.
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p + i), n - i));
}

const uint8_t* read_length(const uint8_t* p, DecodeState& s, uint64_t& len) {
    p = get_varint(p, s.end, len);
    if (!p) return s.fail("invalid varint");
    if (len > static_cast<uint64_t>(s.end - p)) return s.fail("buffer underflow");
    return p;
}

namespace {

// Reads a key and applies its three tests; on success the key fits in 32 bits.
const uint8_t* read_key(const uint8_t* p, DecodeState& s, uint32_t& key) {
    uint64_t k;
    if (p < s.end && *p < 0x80) [[likely]] {
        k = *p++;
    } else {
        p = get_varint(p, s.end, k);
        if (!p) return s.fail("invalid varint");
        if (k > 0xFFFFFFFFull) return s.fail("invalid key value: " + std::to_string(k));
    }
    if ((k & 7) >= 6) return s.fail("invalid wire type value: " + std::to_string(k & 7));
    if (k < 8) return s.fail("invalid tag value: 0");
    key = static_cast<uint32_t>(k);
    return p;
}

const uint8_t* skip_bytes(const uint8_t* p, uint64_t n, DecodeState& s) {
    if (n > static_cast<uint64_t>(s.end - p)) return s.fail("buffer underflow");
    return p + n;
}

const uint8_t* skip_field(uint32_t key, const uint8_t* p, int depth, DecodeState& s) {
    if (depth <= 0) return s.fail("recursion limit reached");
    switch (static_cast<WireType>(key & 7)) {
        case WireType::Varint: {
            uint64_t v;
            p = get_varint(p, s.end, v);
            return p ? p : s.fail("invalid varint");
        }
        case WireType::SixtyFourBit:
            return skip_bytes(p, 8, s);
        case WireType::ThirtyTwoBit:
            return skip_bytes(p, 4, s);
        case WireType::LengthDelimited: {
            uint64_t len;
            p = read_length(p, s, len);
            return p ? p + len : nullptr;
        }
        case WireType::StartGroup: {
            for (;;) {
                uint32_t inner;
                p = read_key(p, s, inner);
                if (!p) return nullptr;
                if (static_cast<WireType>(inner & 7) == WireType::EndGroup) {
                    if ((inner >> 3) != (key >> 3)) return s.fail("unexpected end group tag");
                    return p;
                }
                p = skip_field(inner, p, depth - 1, s);
                if (!p) return nullptr;
            }
        }
        case WireType::EndGroup:
            return s.fail("unexpected end group tag");
    }
    return s.fail("invalid wire type value: " + std::to_string(key & 7));
}

// Elements of one packed run: fixed-width ones by length, varints by their last bytes.
uint64_t packed_count(const FieldDesc& f, const uint8_t* p, uint64_t len) {
    if (f.wire_type == WireType::ThirtyTwoBit) return len / 4;
    if (f.wire_type == WireType::SixtyFourBit) return len / 8;
    uint64_t n = 0;
    for (uint64_t i = 0; i < len; ++i) n += p[i] < 0x80;
    return n;
}

// The elements of a message's repeated fields, counted field by field before any is decoded,
// and what they cost; `whole` where the count stepped over every value to the message's end. The
// count only steps over values: where it cannot read on, the decode fails no later.
struct RepeatedCount {
    absl::InlinedVector<uint64_t, 16> counts;  // on the stack for every message of ours (eleven fields at most)
    uint64_t cost = 0;
    const FieldDesc* over = nullptr;  // the first field whose elements, in wire order, pass `most`
    bool whole = false;
};

RepeatedCount count_repeated(const MessageTable& table, const uint8_t* p, const uint8_t* limit, int depth,
                             DecodeState& s, uint64_t most) {
    RepeatedCount count;
    count.counts.assign(table.fields().size(), 0);
    while (p < limit) {
        uint64_t key;
        p = get_varint(p, limit, key);
        if (!p || key > 0xFFFFFFFFull) return count;
        auto wt = static_cast<WireType>(key & 7);
        const FieldDesc* f = table.find(static_cast<uint32_t>(key >> 3));
        uint64_t n = 0;
        if (wt == WireType::LengthDelimited) {
            uint64_t len;
            p = get_varint(p, limit, len);
            if (!p || len > static_cast<uint64_t>(limit - p)) return count;
            if (f && f->reserve) n = f->packable ? packed_count(*f, p, len) : 1;
            p += len;
        } else if (wt == WireType::Varint) {
            while (p < limit && *p >= 0x80) ++p;
            if (p++ == limit) return count;
            n = 1;
        } else if (wt == WireType::SixtyFourBit || wt == WireType::ThirtyTwoBit) {
            size_t width = wt == WireType::SixtyFourBit ? 8 : 4;
            if (static_cast<size_t>(limit - p) < width) return count;
            p += width;
            n = 1;
        } else if (wt == WireType::StartGroup && !f) {
            p = skip_field(static_cast<uint32_t>(key), p, depth, s);
            if (!p) return count;
        } else {
            return count;
        }
        if (!f || !f->reserve || n == 0) continue;
        if (wt != f->wire_type && wt != WireType::LengthDelimited) return count;  // the decode refuses it
        count.counts[f - table.fields().data()] += n;
        count.cost += n * f->element_size;
        if (count.cost > most) {
            count.over = f;
            return count;
        }
    }
    count.whole = true;
    return count;
}

// Charges all the elements counted to the budget and reserves each field's room before any is
// decoded: a message that cannot fit is refused before it allocates, and vectors never grow by
// doubling (a grown vector briefly holds three times its elements). The first field whose
// elements pass what is left of the budget is the one refused; elements the count did not reach
// pay for their own room.
bool reserve_repeated(const MessageTable& table, void* msg, const uint8_t* p, const uint8_t* limit, int depth,
                      DecodeState& s) {
    const RepeatedCount count = count_repeated(table, p, limit, depth, s, s.budget_left);
    if (count.over) {
        s.over_budget();
        s.error.context.push_back({std::string(table.name()), std::string(count.over->name)});
        return false;
    }
    s.error.description.clear();  // a group the count could not step over
    s.budget_left -= count.cost;
    for (size_t i = 0; i < count.counts.size(); ++i)
        if (count.counts[i]) table.fields()[i].reserve(msg, count.counts[i]);
    return true;
}

// Steps over a value of a field the message does not declare, within `limit`; groups are not
// followed.
const uint8_t* step_over(WireType wt, const uint8_t* p, const uint8_t* limit) {
    uint64_t v;
    switch (wt) {
        case WireType::Varint:
            return get_varint(p, limit, v);
        case WireType::SixtyFourBit:
            return limit - p < 8 ? nullptr : p + 8;
        case WireType::ThirtyTwoBit:
            return limit - p < 4 ? nullptr : p + 4;
        case WireType::LengthDelimited:
            p = get_varint(p, limit, v);
            return p && v <= static_cast<uint64_t>(limit - p) ? p + v : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

const uint8_t* parse_fields(const MessageTable& table, void* msg, const uint8_t* p, const uint8_t* limit, int depth,
                            DecodeState& s) {
    if (table.has_repeated() && !reserve_repeated(table, msg, p, limit, depth, s)) return nullptr;
    while (p < limit) {
        uint32_t key;
        p = read_key(p, s, key);
        if (!p) return nullptr;
        const FieldDesc* f = table.find(key >> 3);
        if (!f) {
            p = skip_field(key, p, depth, s);
            if (!p) return nullptr;
            continue;
        }
        auto wt = static_cast<WireType>(key & 7);
        if (wt != f->wire_type && !(f->packable && wt == WireType::LengthDelimited)) {
            s.fail("invalid wire type: " + std::string(wire_type_name(wt)) + " (expected " +
                   std::string(wire_type_name(f->wire_type)) + ")");
        } else {
            p = f->decode(*f, msg, p, wt, depth, s);
            if (p) continue;
        }
        s.error.context.push_back({std::string(table.name()), std::string(f->name)});
        return nullptr;
    }
    return p;
}

// The decode's walk, allocating nothing: each level's repeated fields counted and charged first,
// then its fields in wire order. It follows only bytes that it reads as the decode will: each
// value within its message, no group, and no singular text, byte string or message given twice.
const uint8_t* measure_fields(const MessageTable& table, const uint8_t* p, const uint8_t* limit, int depth,
                              MeasureState& s) {
    if (depth <= 0) return nullptr;
    if (table.has_repeated()) {
        const RepeatedCount count = count_repeated(table, p, limit, depth, s.budget, s.budget.budget_left);
        if (count.over) {
            s.over = true;
            return nullptr;
        }
        if (!count.whole) return nullptr;
        s.budget.budget_left -= count.cost;
        for (size_t i = 0; i < count.counts.size(); ++i)
            if (count.counts[i]) s.heap += heap_block_bytes(count.counts[i] * table.fields()[i].element_size);
    }
    absl::InlinedVector<bool, 16> seen(table.fields().size(), false);
    while (p < limit) {
        uint64_t key;
        p = get_varint(p, limit, key);
        if (!p || key > 0xFFFFFFFFull || (key & 7) >= 6 || key < 8) return nullptr;
        const auto wt = static_cast<WireType>(key & 7);
        const FieldDesc* f = table.find(static_cast<uint32_t>(key >> 3));
        if (!f) {
            p = step_over(wt, p, limit);
            if (!p) return nullptr;
            continue;
        }
        if (wt != f->wire_type && !(f->packable && wt == WireType::LengthDelimited)) return nullptr;
        if (f->once) {
            auto once = seen.begin() + (f - table.fields().data());
            if (*once) return nullptr;
            *once = true;
        }
        p = f->measure(p, limit, wt, depth, s);
        if (!p) return nullptr;
    }
    return p;
}

// A short text lives inside its std::string: counted at its length, as the decode counts it, so
// that what is measured is never less than the decode's own count. A longer one takes room for
// its length, twice what the string held inside it at least, and its terminating zero.
uint64_t text_heap_bytes(uint64_t len) {
    static const size_t kInText = std::string().capacity();
    return len > kInText ? heap_block_bytes(std::max<uint64_t>(len, 2 * kInText) + 1) : len;
}

uint64_t bytes_heap_bytes(uint64_t len) {
    return len == 0 ? 0 : heap_block_bytes(len);
}

std::optional<uint64_t> decoded_heap_bytes(const MessageTable& table, std::span<const uint8_t> bytes, uint64_t budget) {
    static const uint8_t kNothing = 0;
    const uint8_t* begin = bytes.empty() ? &kNothing : bytes.data();
    MeasureState s{{begin + bytes.size(), budget, budget, {}}};
    const uint8_t* end = measure_fields(table, begin, s.budget.end, kDepthBudget, s);
    if (end == s.budget.end || s.over) return s.heap;
    return std::nullopt;
}

bool DecodeState::over_budget() {
    fail("decoded size exceeds " + std::to_string(budget) + " bytes");
    return false;
}

DecodeResult decode_into(const MessageTable& table, void* msg, std::span<const uint8_t> bytes, uint64_t budget,
                         uint64_t* decoded_size) {
    // nullptr means failure below, so an empty span gets a real address.
    static const uint8_t kNothing = 0;
    const uint8_t* begin = bytes.empty() ? &kNothing : bytes.data();
    DecodeState s{begin + bytes.size(), budget, budget, {}};
    if (!parse_fields(table, msg, begin, s.end, kDepthBudget, s)) return std::unexpected(std::move(s.error));
    if (decoded_size) *decoded_size = budget - s.budget_left;
    return {};
}

}  // namespace orvanel::wire

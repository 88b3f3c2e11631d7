// The v1 update decoder: client sections of structs, then the delete set.
#include "ydoc/update.h"

#include <cstring>

#include "ydoc/content.h"
#include "ydoc/struct_reader.h"

namespace orvanel::ydoc {
namespace {

// Decodes a v1 update in one forward pass. decode_update drives StructReader through the client
// sections, where next_struct reads an info byte, picks the Gc, Skip or Item form and moves the
// running clock on by the struct's length. Items go on to read_item and read_content, which record
// byte ranges into the update instead of copying text. The delete set carries no offset of its
// own, so it can be read only after the structs have been walked to their end. Faults travel as
// V1Reader::Malformed and become an UpdateError in decode_update.
ByteRange range_of(const V1Reader& r, std::span<const uint8_t> s) {
    return ByteRange{static_cast<uint32_t>(s.data() - r.bytes().data()), static_cast<uint32_t>(s.size())};
}

Id read_id(V1Reader& r) {
    Id id;
    id.client = r.varuint();
    id.clock = r.varuint();
    return id;
}

void read_json_text(V1Reader& r, bool undefined_allowed) {
    const size_t at = r.pos();
    auto s = r.var_string();
    // The string is already consumed here, so a trusted reader stops at the same position as a
    // checking one and skips only the syntax check.
    if (r.trusted()) return;
    static constexpr char kUndefined[] = "undefined";
    // The bare word undefined is not JSON, yet kJson elements may hold it; kEmbed and kFormat pass
    // false. sizeof counts the closing NUL, hence 10 - 1 = 9 bytes.
    if (undefined_allowed && s.size() == sizeof kUndefined - 1 && std::memcmp(s.data(), kUndefined, s.size()) == 0)
        return;
    if (const char* fault = json_fault(s)) r.fail(fault, at);
}

// Reads an item's content and returns its length in clock units.
uint64_t read_content(V1Reader& r, uint8_t ref) {
    switch (ref) {
        case kDeleted:
            return r.varuint();
        case kJson: {
            // n needs no limit of its own: an element takes at least its length byte, so an
            // inflated count runs into the end of the update.
            const uint64_t n = r.varuint();
            for (uint64_t i = 0; i < n; ++i) read_json_text(r, true);
            return n;
        }
        case kBinary:
            r.var_bytes();
            return 1;
        case kString: {
            uint64_t units = 0;
            // Clock units of text are UTF-16 code units, not bytes: a four-byte character adds 2.
            r.var_string(&units);
            return units;
        }
        case kEmbed:
            read_json_text(r, false);
            return 1;
        case kFormat:
            r.var_string();
            read_json_text(r, false);
            return 1;
        case kType: {
            const size_t at = r.pos();
            const uint64_t type_ref = r.varuint();
            if (type_ref > 6) r.fail("unknown type ref", at);
            if (type_ref == 3 || type_ref == 5) r.var_string();  // XML element name, hook name
            return 1;
        }
        case kAny: {
            const uint64_t n = r.varuint();
            for (uint64_t i = 0; i < n; ++i) skip_any(r);
            return n;
        }
        case kDoc: {
            r.var_string();  // guid
            const size_t at = r.pos();
            // Looks at the options' first byte without consuming it, so skip_any still starts
            // there. The size test keeps the index in bounds when the update ends right after the
            // guid.
            if (at < r.bytes().size() && (r.bytes()[at] == 126 || r.bytes()[at] == 127)) {
                r.fail("null or undefined subdocument options", at);
            }
            skip_any(r);
            return 1;
        }
    }
    return 0;  // not reached: the caller checked the ref
}

void read_item(V1Reader& r, uint8_t info, Struct& s) {
    s.kind = StructKind::Item;
    s.content = info & 0x1f;
    s.has_origin = (info & 0x80) != 0;
    s.has_right_origin = (info & 0x40) != 0;
    if (s.has_origin) s.origin = read_id(r);
    if (s.has_right_origin) s.right_origin = read_id(r);
    // A parent is encoded only when both origins are absent. With either present, parent stays
    // None and bit 0x20 is not acted on; reading a parent then would eat into the content.
    if (!s.has_origin && !s.has_right_origin) {
        if (r.varuint() == 1) {
            s.parent = ParentKind::RootKey;
            s.parent_key = range_of(r, r.var_string());
        } else {
            s.parent = ParentKind::ItemId;
            s.parent_id = read_id(r);
        }
        if ((info & 0x20) != 0) {
            s.has_parent_sub = true;
            s.parent_sub = range_of(r, r.var_string());
        }
    }
    const size_t body_at = r.pos();
    s.length = read_content(r, s.content);
    s.body = ByteRange{static_cast<uint32_t>(body_at), static_cast<uint32_t>(r.pos() - body_at)};
}

// A reference into the struct's own client must point before it: the reference library looks
// such ids up as already integrated and fails otherwise.
void check_own_client_refs(const V1Reader& r, const Struct& s, size_t at) {
    // Ids of other clients are not judged here. Within one client, a struct at clock 5 may refer
    // to clock 4 but not to 5.
    auto ahead = [&](bool present, const Id& id) { return present && id.client == s.client && id.clock >= s.clock; };
    if (ahead(s.has_origin, s.origin)) r.fail("origin at or after its own struct", at);
    if (ahead(s.has_right_origin, s.right_origin)) r.fail("right origin at or after its own struct", at);
    if (ahead(s.parent == ParentKind::ItemId, s.parent_id)) r.fail("parent at or after its own struct", at);
}

void read_delete_set(V1Reader& r, UpdateView& u) {
    const uint64_t clients = r.varuint();
    for (uint64_t i = 0; i < clients; ++i) {
        ClientDeletes cd;
        cd.client = r.varuint();
        const uint64_t n = r.varuint();
        for (uint64_t j = 0; j < n; ++j) {
            const size_t at = r.pos();
            DeleteRange d;
            d.clock = r.varuint();
            d.length = r.varuint();
            if (d.length == 0) r.fail("zero-length delete range", at);
            // Subtracting avoids a wrapping sum, and varuint keeps clock within the limit. Clock
            // 2^53-2 takes length 1 but not 2.
            if (d.length > kMaxSafeInteger - d.clock) r.fail("clock range past 2^53-1", at);
            cd.ranges.push_back(d);
        }
        u.deletes.push_back(std::move(cd));
    }
}

}  // namespace

bool StructReader::next_section() {
    if (!begun_) {
        begun_ = true;
        sections_left_ = r_.varuint();
    }
    while (structs_left_ > 0) next_struct();  // the rest of a section not read to its end
    if (sections_left_ == 0) return false;
    --sections_left_;
    structs_left_ = r_.varuint();
    client_ = r_.varuint();
    clock_ = section_clock_ = r_.varuint();
    return true;
}

const Struct* StructReader::next_struct() {
    if (structs_left_ == 0) return nullptr;
    --structs_left_;
    const size_t at = r_.pos();
    const uint8_t info = r_.u8();
    Struct& s = cur_;
    s = Struct{};
    s.client = client_;
    s.clock = clock_;
    s.at = static_cast<uint32_t>(at);
    const uint8_t ref = info & 0x1f;
    if (ref == 0) {
        s.kind = StructKind::Gc;
        s.length = r_.varuint();
    } else if (info == 10) {
        // The whole info byte must equal 10: 0x8a has the same low five bits but falls through to
        // the unknown-kind refusal. Gc, in contrast, looks at the low bits alone.
        s.kind = StructKind::Skip;
        s.length = r_.varuint();
    } else if (ref > kDoc) {
        r_.fail("unknown struct kind", at);
    } else {
        read_item(r_, info, s);
        check_own_client_refs(r_, s, at);
    }
    // Holds for every kind, so an empty string or a kJson item with no elements is refused here
    // too.
    if (s.length == 0) r_.fail("zero-length struct", at);
    if (s.length > kMaxSafeInteger - clock_) r_.fail("clock range past 2^53-1", at);
    clock_ += s.length;
    return &s;
}

const Struct* StructReader::next() {
    for (;;) {
        if (begun_) {
            if (const Struct* s = next_struct()) return s;
        }
        if (!next_section()) return nullptr;
    }
}

std::expected<UpdateView, UpdateError> decode_update(std::span<const uint8_t> bytes) {
    // Struct and ByteRange keep 32-bit offsets, and this bound is what makes their narrowing casts
    // exact.
    if (bytes.size() > UINT32_MAX) return std::unexpected(UpdateError{0, "update larger than 4 GiB"});
    UpdateView u;
    u.bytes = bytes;
    V1Reader r(bytes);
    try {
        StructReader structs(bytes);
        while (structs.next() != nullptr) ++u.struct_count;
        r = V1Reader(bytes, structs.pos());
        read_delete_set(r, u);
    } catch (const V1Reader::Malformed& m) {
        return std::unexpected(UpdateError{m.offset, m.fault});
    }
    u.end = r.pos();
    return u;
}

}  // namespace orvanel::ydoc

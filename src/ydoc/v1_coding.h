// Primitive coding of the Y-CRDT v1 format: variable-length unsigned integers (7 bits a byte,
// low group first) and length-prefixed byte strings. Values stay within 2^53 - 1, the largest
// integer every peer represents exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvanel::ydoc {

inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

inline void put_varuint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

inline void put_var_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    put_varuint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

// A refusal of malformed input: the byte offset where the fault was found and what it is.
struct UpdateError {
    uint64_t offset = 0;
    std::string fault;

    std::string text() const { return fault + " at byte " + std::to_string(offset); }
};

// Bounds-checked reader over one update; every fault is thrown as Malformed and turned into an
// UpdateError at the decoder's edge.
class V1Reader {
public:
    struct Malformed {
        uint64_t offset;
        const char* fault;
    };

    explicit V1Reader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}

    // Re-reading an update that was validated before: text contents are not checked again.
    void trust() { trusted_ = true; }
    bool trusted() const { return trusted_; }
    size_t pos() const { return pos_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    [[noreturn]] void fail(const char* fault, size_t at) const { throw Malformed{at, fault}; }
    [[noreturn]] void fail(const char* fault) const { throw Malformed{pos_, fault}; }

    uint8_t u8() {
        if (pos_ >= bytes_.size()) fail("unexpected end of update");
        return bytes_[pos_++];
    }
    uint64_t varuint() {
        const size_t at = pos_;
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t b = u8();
            if (shift < 56) {
                v |= uint64_t{b & 0x7fu} << shift;
            } else if ((b & 0x7f) != 0) {
                fail("integer above 2^53-1", at);
            }
            if (v > kMaxSafeInteger) fail("integer above 2^53-1", at);
            if (b < 0x80) return v;
            if (shift >= 63) fail("integer encoding too long", at);
        }
    }
    // Signed: continuation in bit 7 and sign in bit 6 of the first byte, then 7 bits a byte.
    void skip_varint() {
        const size_t at = pos_;
        uint8_t b = u8();
        uint64_t v = b & 0x3f;
        for (unsigned shift = 6; b >= 0x80; shift += 7) {
            if (shift > 63) fail("integer encoding too long", at);
            b = u8();
            if (shift < 57) {
                v |= uint64_t{b & 0x7fu} << shift;
            } else if ((b & 0x7f) != 0) {
                fail("integer above 2^53-1", at);
            }
            if (v > kMaxSafeInteger) fail("integer above 2^53-1", at);
        }
    }
    std::span<const uint8_t> take(uint64_t n) {
        if (n > bytes_.size() - pos_) fail("unexpected end of update");
        auto s = bytes_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    std::span<const uint8_t> var_bytes() { return take(varuint()); }
    // A UTF-8 string; returns its bytes and stores its length in UTF-16 code units.
    std::span<const uint8_t> var_string(uint64_t* utf16_units = nullptr);

private:
    std::span<const uint8_t> bytes_;
    size_t pos_;
    bool trusted_ = false;
};

// UTF-16 code units of valid UTF-8 text: one per character, two for characters above U+FFFF.
inline uint64_t utf16_units(std::span<const uint8_t> utf8) {
    uint64_t n = 0;
    for (uint8_t b : utf8) n += ((b & 0xc0) != 0x80) + (b >= 0xf0);
    return n;
}

}  // namespace orvanel::ydoc

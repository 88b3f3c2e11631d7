// The change feed's resume cursor: a 24-byte payload followed by a 16-byte keyed BLAKE3 tag.
// The key lives only in the serving process, so a cursor proves it was minted by this process
// and not altered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/blake3.h"

namespace orvanel::feed {

inline constexpr size_t kResumeCursorSize = 40;
inline constexpr size_t kResumeCursorPayloadSize = 24;
inline constexpr size_t kResumeCursorTagSize = 16;

using ResumeCursorKey = Blake3Key;  // 32 bytes
using ResumeCursorPayload = std::array<uint8_t, kResumeCursorPayloadSize>;
using ResumeCursor = std::array<uint8_t, kResumeCursorSize>;

struct CursorError {
    enum class Kind : uint8_t { LengthMismatch, DigestMismatch };
    Kind kind = Kind::DigestMismatch;
    size_t expected = 0;  // LengthMismatch only
    size_t actual = 0;    // LengthMismatch only

    static CursorError length_mismatch(size_t actual) { return {Kind::LengthMismatch, kResumeCursorSize, actual}; }
    static CursorError digest_mismatch() { return {Kind::DigestMismatch, 0, 0}; }

    // "cursor length mismatch: expected 40, got {}" or
    // "cursor digest mismatch: tampered, truncated, or minted by a prior process".
    std::string display() const;
    friend bool operator==(const CursorError&, const CursorError&) = default;
};

// A fresh key from the operating system's random source, for one process's lifetime.
ResumeCursorKey new_resume_cursor_key();

// payload || first 16 bytes of keyed BLAKE3(key, payload).
ResumeCursor mint_resume_cursor(const ResumeCursorKey& key, const ResumeCursorPayload& payload);

// The payload of a cursor minted under `key`; the tag is compared in constant time.
std::expected<ResumeCursorPayload, CursorError> verify_resume_cursor(const ResumeCursorKey& key,
                                                                     std::span<const uint8_t> cursor);

}  // namespace orvanel::feed

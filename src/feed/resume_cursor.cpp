/*
 * Makes the cursor key, mints tagged cursors and checks them when they come back. Minting and
 * verifying compute the tag with the same helper over the payload bytes alone, so the two cannot
 * disagree about what is covered. No state is kept here: the caller holds one key and must pass
 * the same one to both.
 */
#include "feed/resume_cursor.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "core/check.h"

namespace orvanel::feed {
namespace {

std::array<uint8_t, kResumeCursorTagSize> tag_of(const ResumeCursorKey& key, std::span<const uint8_t> payload) {
    const Blake3Digest digest = blake3_keyed(key, payload);
    std::array<uint8_t, kResumeCursorTagSize> tag;
    std::copy_n(digest.begin(), kResumeCursorTagSize, tag.begin());
    return tag;
}

// Touches every byte whatever the contents, so timing tells nothing about where a tag differs.
bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // volatile keeps the compiler from ending the loop early. The loop runs over a's length, so b
    // must be as long: verify_resume_cursor passes 16 bytes and 40 - 24 = 16.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string CursorError::display() const {
    if (kind == Kind::LengthMismatch)
        return "cursor length mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(actual);
    return "cursor digest mismatch: tampered, truncated, or minted by a prior process";
}

ResumeCursorKey new_resume_cursor_key() {
    ResumeCursorKey key;
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for the part still unfilled.
    while (filled < key.size()) {
        ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without a random source every cursor would be forgeable: that is not a state to run in.
        ORVANEL_CHECK(n > 0, "getrandom failed while making the resume cursor key");
        filled += static_cast<size_t>(n);
    }
    return key;
}

ResumeCursor mint_resume_cursor(const ResumeCursorKey& key, const ResumeCursorPayload& payload) {
    ResumeCursor cursor;
    std::copy(payload.begin(), payload.end(), cursor.begin());
    const auto tag = tag_of(key, payload);
    std::copy(tag.begin(), tag.end(), cursor.begin() + kResumeCursorPayloadSize);
    return cursor;
}

std::expected<ResumeCursorPayload, CursorError> verify_resume_cursor(const ResumeCursorKey& key,
                                                                     std::span<const uint8_t> cursor) {
    // Must come first: first() and subspan() below are undefined on a span shorter than the
    // payload.
    if (cursor.size() != kResumeCursorSize) return std::unexpected(CursorError::length_mismatch(cursor.size()));
    const auto payload = cursor.first(kResumeCursorPayloadSize);
    const auto expected = tag_of(key, payload);
    if (!equal_constant_time(expected, cursor.subspan(kResumeCursorPayloadSize)))
        return std::unexpected(CursorError::digest_mismatch());
    ResumeCursorPayload out;
    std::copy(payload.begin(), payload.end(), out.begin());
    return out;
}

}  // namespace orvanel::feed

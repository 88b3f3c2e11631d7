// The journal's frame layout, shared by the writer and every reader: a u32 length d, then d
// bytes (a flags byte and the payload). No file header, no checksum; frames numbered from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "episode/record.h"
#include "episode/zstd_codec.h"

namespace orvanel::episode {

inline constexpr size_t kFrameLengthBytes = 4;
inline constexpr uint8_t kFrameFlagZstd = 0x01;
// Encodings of at least this many bytes are offered to zstd; smaller ones are always raw.
inline constexpr size_t kJournalCompressMin = 513;
inline constexpr size_t kEncodeBufferBytes = 256;

struct FrameView {
    uint64_t offset = 0;  // of the length field
    uint8_t flags = 0;
    std::span<const uint8_t> payload;
};

// Walks complete frames from the start of a journal image. It stops, without error, where fewer
// than 4 bytes remain, at a zero length field, or at a frame that runs past the end.
class FrameScanner {
public:
    explicit FrameScanner(std::span<const uint8_t> image) : image_(image) {}
    std::optional<FrameView> next() {
        if (image_.size() - pos_ < kFrameLengthBytes) return std::nullopt;
        const uint64_t d = get_u32(image_, pos_);
        if (d == 0 || d > image_.size() - pos_ - kFrameLengthBytes) return std::nullopt;
        FrameView f{pos_, image_[pos_ + kFrameLengthBytes], image_.subspan(pos_ + kFrameLengthBytes + 1, d - 1)};
        pos_ += kFrameLengthBytes + d;
        return f;
    }
    // Offset just past the last complete frame returned.
    uint64_t end() const { return pos_; }

private:
    std::span<const uint8_t> image_;
    size_t pos_ = 0;
};

// Decodes one frame's payload, decompressing it first when flagged; `scratch` holds the
// decompressed bytes between calls.
inline Result<EpisodeRecord> decode_frame(const FrameView& frame, ZstdDecompressor& zstd,
                                          std::vector<uint8_t>& scratch) {
    if ((frame.flags & kFrameFlagZstd) == 0) return EpisodeRecord::decode(frame.payload);
    ORVANEL_TRY(zstd.decompress(frame.payload, scratch));
    return EpisodeRecord::decode(scratch);
}

}  // namespace orvanel::episode

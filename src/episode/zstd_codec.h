// One-shot zstd compression and bounded decompression of journal payloads, with contexts that
// are kept and reused across calls (one compressor or decompressor per thread of use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;
struct ZSTD_inBuffer_s;

namespace orvanel::episode {

inline constexpr int kJournalZstdLevel = 3;
inline constexpr size_t kJournalDecompressMax = 64 * 1024 * 1024;

class ZstdCompressor {
public:
    ZstdCompressor();
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    // Replaces `out` with the level-3 frame of `input`; Codec "zstd encode: <library text>".
    Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& out);

private:
    ZSTD_CCtx_s* ctx_;
};

class ZstdDecompressor {
public:
    explicit ZstdDecompressor(size_t max_output = kJournalDecompressMax);
    ~ZstdDecompressor();
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

    // Replaces `out` with the content of the zstd frame(s) in `input`. Output beyond the bound
    // is refused whether or not the frame declares its size; Codec "zstd decode: <library text>".
    Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out);

private:
    Status decompress_streaming(std::span<const uint8_t> input, std::vector<uint8_t>& out);
    // With the output bound reached: succeeds only when the input ends the frame(s) with no
    // further output.
    Status expect_end(ZSTD_inBuffer_s& in);

    ZSTD_DCtx_s* ctx_;
    size_t max_output_;
};

}  // namespace orvanel::episode

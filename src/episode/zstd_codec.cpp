#include "episode/zstd_codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <string>

#include "core/check.h"

namespace orvanel::episode {
namespace {

EngineError decode_error(size_t code) {
    return EngineError::codec(std::string("zstd decode: ") + ZSTD_getErrorName(code));
}

EngineError decode_error_of(ZSTD_ErrorCode code) {
    return EngineError::codec(std::string("zstd decode: ") + ZSTD_getErrorString(code));
}

EngineError too_large() {
    return decode_error_of(ZSTD_error_dstSize_tooSmall);
}

}  // namespace

ZstdCompressor::ZstdCompressor() : ctx_(ZSTD_createCCtx()) {
    ORVANEL_CHECK(ctx_ != nullptr, "ZSTD_createCCtx failed");
}
ZstdCompressor::~ZstdCompressor() {
    ZSTD_freeCCtx(ctx_);
}

Status ZstdCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
    out.resize(ZSTD_compressBound(input.size()));
    size_t n = ZSTD_compressCCtx(ctx_, out.data(), out.size(), input.data(), input.size(), kJournalZstdLevel);
    if (ZSTD_isError(n)) {
        out.clear();
        return fail(EngineError::codec(std::string("zstd encode: ") + ZSTD_getErrorName(n)));
    }
    out.resize(n);
    return {};
}

ZstdDecompressor::ZstdDecompressor(size_t max_output) : ctx_(ZSTD_createDCtx()), max_output_(max_output) {
    ORVANEL_CHECK(ctx_ != nullptr, "ZSTD_createDCtx failed");
}
ZstdDecompressor::~ZstdDecompressor() {
    ZSTD_freeDCtx(ctx_);
}

Status ZstdDecompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
    // A declared size only picks the fast path; the one-shot call itself refuses any output
    // beyond the buffer, so a lying header cannot push us past the bound.
    // The fast path takes a single frame that declares its size; anything else streams.
    unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
        ZSTD_findFrameCompressedSize(input.data(), input.size()) != input.size())
        return decompress_streaming(input, out);
    if (declared > max_output_) return fail(too_large());
    out.resize(static_cast<size_t>(declared));
    size_t n = ZSTD_decompressDCtx(ctx_, out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(n)) {
        out.clear();
        return fail(decode_error(n));
    }
    out.resize(n);
    return {};
}

Status ZstdDecompressor::decompress_streaming(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
    ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
    out.clear();
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    size_t produced = 0;
    size_t capacity = std::min(max_output_, std::max<size_t>(4 * input.size(), 4096));
    out.resize(capacity);
    while (true) {
        ZSTD_outBuffer o{out.data(), out.size(), produced};
        size_t hint = ZSTD_decompressStream(ctx_, &o, &in);
        produced = o.pos;
        if (ZSTD_isError(hint)) {
            out.clear();
            return fail(decode_error(hint));
        }
        if (hint == 0 && in.pos == in.size) break;  // every frame complete, input used up
        if (produced < out.size()) {
            if (in.pos == in.size) {
                // The input ends inside a frame.
                out.clear();
                return fail(decode_error_of(ZSTD_error_srcSize_wrong));
            }
            continue;  // more input to feed (a further frame follows)
        }
        // Output buffer full: grow, or at the bound make sure nothing more would come out.
        if (out.size() >= max_output_) {
            ORVANEL_TRY(expect_end(in));
            break;
        }
        out.resize(std::min(max_output_, out.size() * 2));
    }
    out.resize(produced);
    return {};
}

Status ZstdDecompressor::expect_end(ZSTD_inBuffer_s& in) {
    uint8_t scratch[1];
    while (true) {
        ZSTD_outBuffer o{scratch, sizeof scratch, 0};
        size_t hint = ZSTD_decompressStream(ctx_, &o, &in);
        if (ZSTD_isError(hint)) return fail(decode_error(hint));
        if (o.pos > 0) return fail(too_large());
        if (hint == 0 && in.pos == in.size) return {};
        if (in.pos == in.size) return fail(decode_error_of(ZSTD_error_srcSize_wrong));
    }
}

}  // namespace orvanel::episode

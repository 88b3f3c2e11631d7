// Encoding and decoding record frames, and recognising the unknown-kind decode error.
#include "store/record_frame.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace orvanel::store {

namespace {

// Shared by the message decode_frame_header builds and the prefix bad_kind_discriminator matches,
// so a change of wording here keeps both sides in step.
constexpr std::string_view kBadKind = "bad kind ";

Result<RecordHeader> decode_frame_header(std::span<const uint8_t> frame) {
    // The length check has to come first: the kind byte at offset 30 is read from the span
    // straight after it.
    if (frame.size() < kRecordHeaderSize) return fail(EngineError::codec("record frame too short"));
    const uint8_t kind = frame[kFrameKindOffset];
    // Checked before the cast, so a byte outside the range never becomes a RecordKind. The number
    // goes into the message for bad_kind_discriminator to read back.
    if (kind < 1 || kind > 5) return fail(EngineError::codec(std::string(kBadKind) + std::to_string(kind)));
    return read_header_fields(frame, static_cast<RecordKind>(kind));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

void encode_record_frame_into(const RecordHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& out) {
    out.reserve(out.size() + kRecordHeaderSize + body.size());
    encode_header(header, out);
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> encode_record_frame(const RecordHeader& header, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    encode_record_frame_into(header, body, out);
    return out;
}

Result<RawRecord> decode_record_frame(std::span<const uint8_t> frame) {
    ORVANEL_ASSIGN(RecordHeader h, decode_frame_header(frame));
    return RawRecord{h, std::vector<uint8_t>(frame.begin() + kRecordHeaderSize, frame.end())};
}

Result<RawRecord> decode_record_frame_owned(std::vector<uint8_t> frame) {
    ORVANEL_ASSIGN(RecordHeader h, decode_frame_header(frame));
    // Shifts the body down over the header within the same buffer. The decode above has already
    // established that there are at least 32 bytes to drop.
    frame.erase(frame.begin(), frame.begin() + kRecordHeaderSize);
    return RawRecord{h, std::move(frame)};
}

std::optional<uint8_t> bad_kind_discriminator(const EngineError& error) {
    if (error.kind() != EngineError::Kind::Codec) return std::nullopt;
    std::string_view text = error.text();
    if (text.size() < kBadKind.size() || !text.starts_with(kBadKind)) return std::nullopt;
    std::string_view rest = text.substr(kBadKind.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    // At most one sign is taken: "+7" gives 7, "++7" meets a non-digit below, and "+" alone leaves
    // nothing; the last two give nullopt.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value is at most 255 before the next multiplication and
        // cannot overflow however long the text is: "256" goes 2, 25, 256 and is refused, while
        // "0005" gives 5.
        if (value > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

}  // namespace orvanel::store

/*
 * Builds the header fields that carry a call's outcome and reads the few request fields that shape
 * a call. Reply heads and status replies both filter metadata through is_reserved_header before
 * adding their own fields. Status messages are percent-encoded on the way into the fields, so the
 * code that makes a status keeps its text plain. Malformed request values come back as no value or
 * as a status. The functions share no state.
 */
#include "transport/grpc_headers.h"

#include "core/log.h"

#include <ctime>
#include <limits>

namespace orvanel::transport {

namespace {

bool needs_escape(uint8_t b) {
    if (b < 0x20 || b >= 0x7F) return true;
    switch (b) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Decodes each sequence to its code point, since the shape of the bytes alone would let overlong
// forms and surrogates through. An empty string is valid.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        size_t more;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            more = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3;
            cp = b & 0x07;
        } else
            return false;
        for (size_t k = 1; k <= more; ++k) {
            // A sequence cut off by the end of the text is invalid, and the check keeps the read
            // below in range.
            if (i + k >= s.size()) return false;
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point that needs each number of continuation bytes: C0 80 decodes to
        // 0, below 0x80, and is refused as overlong. F5 80 80 80 passes the lead byte test but
        // gives 0x140000, past the last code point.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9". The percent sign is
        // escaped too, so "50%" becomes "50%25" and decodes unambiguously.
        const auto b = static_cast<uint8_t>(ch);
        if (needs_escape(b)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

void append_status_fields(Metadata& out, const RpcStatus& status) {
    for (const auto& [name, value] : status.metadata)
        if (!is_reserved_header(name)) out.emplace_back(name, value);
    out.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
    if (!status.message.empty()) out.emplace_back("grpc-message", percent_encode(status.message));
}

std::string http_date(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // The reentrant form fills a local struct, so threads formatting dates at once do not share a
    // result.
    gmtime_r(&t, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
    // One unit character and at most 8 before it, which keeps the number at 99,999,999 or less, so
    // the sum below cannot overflow.
    if (value.size() < 2 || value.size() > 9) return std::nullopt;
    const std::string_view digits = value.substr(0, value.size() - 1);
    size_t at = digits[0] == '+' ? 1 : 0;
    // A sign with no digits, as in "+S", is refused; "+5S" is five seconds.
    if (at == digits.size()) return std::nullopt;
    uint64_t n = 0;
    for (; at < digits.size(); ++at) {
        if (digits[at] < '0' || digits[at] > '9') return std::nullopt;
        n = n * 10 + uint64_t(digits[at] - '0');
    }
    uint64_t unit_ns;
    switch (value.back()) {
        case 'H':
            unit_ns = 3'600'000'000'000;
            break;
        case 'M':
            unit_ns = 60'000'000'000;
            break;
        case 'S':
            unit_ns = 1'000'000'000;
            break;
        case 'm':
            unit_ns = 1'000'000;
            break;
        case 'u':
            unit_ns = 1'000;
            break;
        case 'n':
            unit_ns = 1;
            break;
        default:
            return std::nullopt;
    }
    // 99,999,999 hours do not fit in nanoseconds: such a deadline is as good as none, so it
    // saturates instead of wrapping.
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max()) / 2;
    // Dividing instead of multiplying keeps the test itself from overflowing, and n is checked
    // first as the divisor. Hours saturate from 1,281,024 up, to about 146 years; half the int64
    // range leaves room to add the result to a clock reading.
    if (n != 0 && unit_ns > kMax / n) return std::chrono::nanoseconds(int64_t(kMax));
    return std::chrono::nanoseconds(int64_t(n * unit_ns));
}

std::optional<std::chrono::nanoseconds> request_timeout(const Metadata& metadata) {
    for (const auto& [name, value] : metadata) {
        if (name != "grpc-timeout") continue;
        auto timeout = parse_grpc_timeout(value);
        if (!timeout) log::trace("orvanel::rpc", "Error parsing `grpc-timeout` header \"" + value + "\"");
        // Returns at the first match even when it could not be parsed, so a later duplicate is not
        // consulted.
        return timeout;
    }
    return std::nullopt;
}

Metadata reply_head_fields(const Metadata& metadata) {
    Metadata fields;
    for (const auto& field : metadata)
        if (!is_reserved_header(field.first)) fields.push_back(field);
    fields.emplace_back("content-type", "application/grpc");
    return fields;
}

Metadata status_reply_fields(const RpcStatus& status, bool routed) {
    // This short form carries none of the status's metadata. A routed call, or a status with a
    // message, takes the general path, where the content type comes first.
    if (!routed && status.code == Code::Unimplemented && status.message.empty())
        return {{"grpc-status", "12"}, {"content-type", "application/grpc"}};
    Metadata fields{{"content-type", "application/grpc"}};
    append_status_fields(fields, status);
    return fields;
}

RpcStatus unsupported_encoding(std::string_view value) {
    std::string shown;
    if (valid_utf8(value)) {
        shown = value;
    } else {
        // The bytes FF 00 are shown as "[255, 0]", which keeps the message valid text whatever the
        // client sent.
        shown = "[";
        for (size_t i = 0; i < value.size(); ++i) {
            if (i) shown += ", ";
            shown += std::to_string(static_cast<uint8_t>(value[i]));
        }
        shown += "]";
    }
    RpcStatus s =
        RpcStatus::make(Code::Unimplemented, "Content is compressed with `" + shown + "` which isn't supported");
    // Travels as status metadata, which append_status_fields puts ahead of "grpc-status" unless
    // the name is reserved.
    s.metadata.emplace_back("grpc-accept-encoding", "identity");
    return s;
}

std::string_view strip_query(std::string_view target) {
    size_t q = target.find('?');
    // The result is a view into the target, so it lives only as long as the target's bytes.
    return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace orvanel::transport

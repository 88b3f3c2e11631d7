/*
 * Reads variables from an Environment and turns their text into booleans and integers. The env_
 * functions fetch through read_text, which drops values that are not valid UTF-8, then trim where
 * their rule allows it and hand the text to a word list or a digit parser. Both number parsers
 * strip the sign themselves and share parse_digits, so overflow is checked in one place. Malformed
 * input is never an error here: it becomes nullopt, false or the caller's fallback.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/utf8.h"

namespace orvanel::env {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the valid UTF-8 character that starts at s[0] and is `len` bytes long.
char32_t decode_at(const unsigned char* s, size_t len) {
    if (len == 1) return s[0];
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // The bytes C2 A0 give 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space.
    char32_t c = s[0] & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[k] & 0x3F);
    return c;
}

// Judges by the lead byte alone, so it is right only at the start of a valid character.
size_t char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only the text is folded, so the words passed in must be lower-case already.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    const std::string folded = ascii_lower(trim_white_space(text));
    for (auto w : words)
        if (folded == w) return true;
    return false;
}

// Digits only, at least one, no overflow.
std::optional<uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    // getenv needs a terminated string, which a view does not promise. Its result is copied
    // because a later change to the environment may invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

const Environment& process() {
    // Leaked on purpose: detached threads may read it while static destructors run.
    static const ProcessEnvironment* env = new ProcessEnvironment();
    return *env;
}

void MapEnvironment::unset(std::string_view name) {
    // The map's std::less<> lets find take the view without building a string. An absent name is
    // ignored.
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    if (auto it = vars_.find(name); it != vars_.end()) return it->second;
    return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t begin = 0, end = text.size();
    while (begin < end) {
        const size_t len = char_len(s[begin]);
        // The length test comes first so that a cut-off character at the end is not read past the
        // text.
        if (begin + len > end || !is_white_space(decode_at(s + begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte
        // space is decoded and removed whole.
        size_t start = end - 1;
        while (start > begin && (s[start] & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(s + start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_true_word(std::string_view text) {
    return is_one_of(text, {"1", "true", "yes", "on"});
}
bool is_false_word(std::string_view text) {
    return is_one_of(text, {"0", "false", "no", "off"});
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    // Removes one sign only; in "++5" the second plus reaches parse_digits and fails, as does a
    // lone "+".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits(text);
}

std::optional<int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_digits(text);
    if (!magnitude) return std::nullopt;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        // The magnitude 2^63 has no positive int64_t form to negate, so INT64_MIN is returned
        // directly.
        return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

std::optional<std::string> read_text(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    // This check also meets the valid UTF-8 precondition of trim_white_space for the callers
    // below.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool env_true(const Environment& env, std::string_view name) {
    const auto text = read_text(env, name);
    return text && is_true_word(*text);
}

bool env_false(const Environment& env, std::string_view name) {
    const auto text = read_text(env, name);
    return text && is_false_word(*text);
}

uint64_t env_u64(const Environment& env, std::string_view name, uint64_t fallback) {
    const auto text = read_text(env, name);
    if (!text) return fallback;
    return parse_u64(trim_white_space(*text)).value_or(fallback);
}

uint64_t env_u64_untrimmed(const Environment& env, std::string_view name, uint64_t fallback) {
    const auto text = read_text(env, name);
    if (!text) return fallback;
    return parse_u64(*text).value_or(fallback);
}

uint64_t env_u64_legacy_first(const Environment& env, std::string_view legacy_name, std::string_view current_name,
                              uint64_t fallback) {
    // An empty legacy value counts as set too: it parses to nothing and gives the fallback without
    // a look at the current name.
    if (read_text(env, legacy_name)) return env_u64(env, legacy_name, fallback);
    return env_u64(env, current_name, fallback);
}

bool env_strict_true(const Environment& env, std::string_view name) {
    const auto text = read_text(env, name);
    // The size test keeps long values from being copied just to be folded. " true" has five bytes
    // and is refused.
    return text && (*text == "1" || (text->size() == 4 && ascii_lower(*text) == "true"));
}

}  // namespace orvanel::env

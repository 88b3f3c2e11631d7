// Byte forms of ids and durations shared by the replies.
#include "api/replies_bytes.h"

#include "episode/ulid.h"

namespace orvanel::api {

// Turns 128-bit ids and 64-bit numbers into bytes or hex text, and durations into whole units,
// without any shared state; the big-endian form is the little-endian one reversed.
Bytes u128_le_bytes(U128 v) {
    const auto bytes = episode::ulid_le_bytes(v);
    return Bytes(bytes.begin(), bytes.end());
}

Bytes u128_be_bytes(U128 v) {
    Bytes out = u128_le_bytes(v);
    return Bytes(out.rbegin(), out.rend());
}

Bytes u64_le_bytes(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

std::string u128_hex32(U128 v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    // Each pass writes one digit per half, lowest first: high fills 0 to 15, low 16 to 31. A low
    // of 0xab puts 'b' at 31 and 'a' at 30.
    for (int i = 0; i < 16; ++i) {
        out[15 - i] = digits[(v.high >> (4 * i)) & 15];
        out[31 - i] = digits[(v.low >> (4 * i)) & 15];
    }
    return out;
}

uint64_t elapsed_micros(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    auto secs = static_cast<uint64_t>(d.count() / 1'000'000'000);
    auto sub = static_cast<uint64_t>(d.count() % 1'000'000'000);
    // Truncates: 1,234,567,890 ns gives 1,000,000 + 234,567 = 1,234,567.
    return secs * 1'000'000 + sub / 1'000;
}

uint64_t elapsed_millis(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    auto secs = static_cast<uint64_t>(d.count() / 1'000'000'000);
    auto sub = static_cast<uint64_t>(d.count() % 1'000'000'000);
    return secs * 1'000 + sub / 1'000'000;
}

}  // namespace orvanel::api

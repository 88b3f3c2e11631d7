/*
 * Converts 128-bit episode ids to and from bytes, renders them as text, and builds new ones. An id
 * is a low and a high 64-bit half, and the low half comes first both in the stored bytes and in
 * the initializers. new_ulid gathers the clock and random bytes, then leaves the bit layout to
 * make_ulid.
 */
#include "episode/ulid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "core/bytes.h"
#include "core/check.h"

namespace orvanel::episode {

EpisodeUlid ulid_from_le_bytes(std::span<const uint8_t> bytes) {
    return EpisodeUlid{get_u64(bytes, 0), get_u64(bytes, 8)};
}

std::array<uint8_t, 16> ulid_le_bytes(EpisodeUlid id) {
    std::array<uint8_t, 16> out{};
    store_le(out.data(), id.low);
    store_le(out.data() + 8, id.high);
    return out;
}

std::string ulid_debug_string(EpisodeUlid id) {
    // Long division of the 128-bit value by 10, one 32-bit limb at a time.
    uint32_t limbs[4] = {uint32_t(id.high >> 32), uint32_t(id.high), uint32_t(id.low >> 32), uint32_t(id.low)};
    std::string digits;
    bool nonzero = true;
    while (nonzero) {
        uint64_t rem = 0;
        nonzero = false;
        for (auto& limb : limbs) {
            // The remainder is below 10, so the quotient fits 32 bits. For limbs 0, 0, 1, 5 the
            // last step divides 4294967301, leaving 429496730 and digit 1.
            uint64_t cur = (rem << 32) | limb;
            limb = static_cast<uint32_t>(cur / 10);
            rem = cur % 10;
            nonzero = nonzero || limb != 0;
        }
        // Digits come out lowest first, hence the reversal below; zero still gets one pass and
        // prints "0".
        digits.push_back(static_cast<char>('0' + rem));
    }
    return "EpisodeUlid(" + std::string(digits.rbegin(), digits.rend()) + ")";
}

std::string ulid_hex(EpisodeUlid id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (int i = 31; i >= 0; --i) {
        uint64_t word = i >= 16 ? id.high : id.low;
        unsigned nibble = static_cast<unsigned>((word >> ((i % 16) * 4)) & 0xF);
        if (nibble == 0 && !started) continue;
        started = true;
        out.push_back(kDigits[nibble]);
    }
    return started ? out : "0";
}

EpisodeUlid make_ulid(uint64_t unix_millis, std::span<const uint8_t, 10> random) {
    uint64_t ms = unix_millis & ((uint64_t{1} << 48) - 1);
    // Milliseconds 1 with random bytes 0xAB, 0xCD give 0x1ABCD. Ids from the same millisecond are
    // ordered by their random bits alone.
    uint64_t hi = (ms << 16) | (uint64_t{random[0]} << 8) | random[1];
    uint64_t lo = 0;
    for (int i = 2; i < 10; ++i) lo = (lo << 8) | random[i];
    return EpisodeUlid{lo, hi};
}

EpisodeUlid new_ulid() {
    uint8_t random[10];
    size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        // An interrupted call is retried, and a short read continues at the first unfilled byte.
        if (n < 0 && errno == EINTR) continue;
        ORVANEL_CHECK(n > 0, "getrandom failed");
        got += static_cast<size_t>(n);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 counts as 0 instead of wrapping to a huge time.
    return make_ulid(ms < 0 ? 0 : static_cast<uint64_t>(ms), std::span<const uint8_t, 10>(random));
}

}  // namespace orvanel::episode

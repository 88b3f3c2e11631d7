// Episode ids: unsigned 128-bit numbers stored as 16 little-endian bytes, and the generator of
// fresh time-ordered ids (48-bit milliseconds over 80 random bits).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/u128.h"

namespace orvanel::episode {

// An episode id is the engine's 128-bit number under the name the journal knows it by.
using EpisodeUlid = U128;

// The first 16 bytes of `bytes`, least significant byte first; the caller checks the length.
EpisodeUlid ulid_from_le_bytes(std::span<const uint8_t> bytes);
std::array<uint8_t, 16> ulid_le_bytes(EpisodeUlid id);
std::string ulid_debug_string(EpisodeUlid id);  // "EpisodeUlid(<decimal>)"
std::string ulid_hex(EpisodeUlid id);           // lower-case, no prefix, no leading zeros ("0" for zero)

// A fresh id: Unix time in milliseconds in the top 48 bits, 80 bits from the system's
// cryptographic random source below it.
EpisodeUlid new_ulid();
// The same layout from given parts (the generator's pure half, for tests).
EpisodeUlid make_ulid(uint64_t unix_millis, std::span<const uint8_t, 10> random);

}  // namespace orvanel::episode

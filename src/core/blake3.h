// BLAKE3 in plain and keyed mode, over the reference C implementation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanel {

using Blake3Digest = std::array<uint8_t, 32>;
using Blake3Key = std::array<uint8_t, 32>;

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data);

// Incremental hashing for data that arrives in parts.
class Blake3Hasher {
public:
    Blake3Hasher();
    explicit Blake3Hasher(const Blake3Key& key);
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;

    void update(std::span<const uint8_t> data);
    Blake3Digest finalize() const;
    void finalize(std::span<uint8_t> out) const;

private:
    alignas(16) unsigned char state_[1920];
};

}  // namespace orvanel

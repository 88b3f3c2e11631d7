/*
 * Builds the library's hasher inside the object's own byte buffer, which keeps the library's
 * header out of ours. Updates feed that state and finalize only reads it, so more data may follow
 * a digest.
 */
#include "core/blake3.h"

#include <blake3.h>

#include <new>

namespace orvanel {

// The number repeats the size of `state_` in the header; change both together.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher state too small");

namespace {
// The buffer is declared as bytes, so launder is needed to reach the hasher object placed in it.
blake3_hasher* state(unsigned char* raw) {
    return std::launder(reinterpret_cast<blake3_hasher*>(raw));
}
const blake3_hasher* state(const unsigned char* raw) {
    return std::launder(reinterpret_cast<const blake3_hasher*>(raw));
}
}  // namespace

Blake3Hasher::Blake3Hasher() {
    blake3_hasher_init(new (state_) blake3_hasher);
}
Blake3Hasher::Blake3Hasher(const Blake3Key& key) {
    blake3_hasher_init_keyed(new (state_) blake3_hasher, key.data());
}
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const uint8_t> data) {
    blake3_hasher_update(state(state_), data.data(), data.size());
}

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out;
    blake3_hasher_finalize(state(state_), out.data(), out.size());
    return out;
}

void Blake3Hasher::finalize(std::span<uint8_t> out) const {
    // The span's length sets the output length; up to 32 bytes it is a prefix of the plain digest.
    blake3_hasher_finalize(state(state_), out.data(), out.size());
}

Blake3Digest blake3(std::span<const uint8_t> data) {
    Blake3Hasher h;
    h.update(data);
    return h.finalize();
}

Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data) {
    Blake3Hasher h(key);
    h.update(data);
    return h.finalize();
}

}  // namespace orvanel

// A byte buffer that grows as bytes arrive without moving them: past a threshold its bytes live
// in a mapping of their own that the kernel enlarges in place or remaps, page tables and not
// bytes, so a message received in many pieces is copied into it once, not once per doubling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanel {

class GrowingBytes {
public:
    // Capacities from this size up are mappings of their own; below it, heap blocks.
    static constexpr size_t kMapFrom = size_t{64} << 10;

    GrowingBytes() = default;
    ~GrowingBytes() { release(); }
    GrowingBytes(GrowingBytes&& other) noexcept;
    GrowingBytes& operator=(GrowingBytes&& other) noexcept;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // What was reserved (the mapping behind it may be rounded up to whole pages).
    size_t capacity() const { return capacity_; }

    // Makes room for `capacity` bytes in all, keeping the bytes held; aborts when the memory
    // cannot be had, as a vector's growth would end the process.
    void reserve(size_t capacity);
    // Appends, growing the capacity to exactly what is needed when it is short.
    void append(std::span<const uint8_t> bytes);
    // Drops the first `n` bytes, moving the rest to the front.
    void erase_front(size_t n);
    // Lets go of the memory: size and capacity 0.
    void release();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t mapped_ = 0;  // length of the mapping, 0 while the bytes are on the heap
};

}  // namespace orvanel

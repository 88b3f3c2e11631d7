// GrowingBytes: heap blocks while small, then a private anonymous mapping grown with mremap.
#include "core/growing_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/check.h"

namespace orvanel {

namespace {

// Rounds up to whole pages, since mappings are sized in them: with 4096-byte pages, 65537 becomes
// 69632, that is 17 pages.
size_t page_rounded(size_t bytes) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

// The source is left empty with null data, so its destructor releases nothing and the bytes keep a
// single owner.
GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
    // Without this, release() would free the very bytes about to be taken over.
    if (this == &other) return *this;
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    return *this;
}

void GrowingBytes::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // Only a heap buffer gets here: a mapped one has a capacity_ of kMapFrom or more and has
    // already returned above. On a first call data_ is null and realloc acts as malloc.
    if (capacity < kMapFrom) {
        void* p = std::realloc(data_, capacity);
        ORVANEL_CHECK(p != nullptr, "out of memory for a request buffer");
        data_ = static_cast<uint8_t*>(p);
    } else if (mapped_ > 0) {
        const size_t length = page_rounded(capacity);
        // capacity_ keeps the exact request while mapped_ is whole pages, so growing from 65537 to
        // 68000 bytes stays within 69632 and only raises capacity_.
        if (length > mapped_) {
            void* p = ::mremap(data_, mapped_, length, MREMAP_MAYMOVE);
            ORVANEL_CHECK(p != MAP_FAILED, "out of memory for a request buffer");
            data_ = static_cast<uint8_t*>(p);
            mapped_ = length;
        }
    } else {
        const size_t length = page_rounded(capacity);
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ORVANEL_CHECK(p != MAP_FAILED, "out of memory for a request buffer");
        // The one copy made on leaving the heap; later growth goes through mremap.
        if (size_ > 0) std::memcpy(p, data_, size_);
        std::free(data_);
        data_ = static_cast<uint8_t*>(p);
        mapped_ = length;
    }
    capacity_ = capacity;
}

void GrowingBytes::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void GrowingBytes::erase_front(size_t n) {
    ORVANEL_CHECK(n <= size_, "erase past the end of a buffer");
    if (n == 0) return;
    // The two ranges may overlap, hence memmove. Capacity is unchanged.
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
}

void GrowingBytes::release() {
    // mapped_ alone tells which way the bytes were obtained, and so how they must be given back.
    if (mapped_ > 0) {
        ::munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
}

}  // namespace orvanel

#include "payload/buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "common/checked.hpp"

namespace zelkio {
namespace {

constexpr std::size_t huge_page_size = std::size_t{2} << 20;

}  // namespace

void* allocate_buffer_memory(std::size_t size) {
    if (size < huge_page_size) return std::malloc(size);
    std::size_t capacity = 0;
    if (!checked_add(size, huge_page_size - 1, capacity)) return nullptr;
    capacity -= capacity % huge_page_size;
    void* bytes = std::aligned_alloc(huge_page_size, capacity);
    // Only advice: without transparent huge pages the buffer still works on small pages.
    if (bytes) ::madvise(bytes, capacity, MADV_HUGEPAGE);
    return bytes;
}

void fault_in_for_writing(void* bytes, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    ::madvise(bytes, size, MADV_POPULATE_WRITE);
#else
    (void)bytes;
    (void)size;
#endif
}

payload_buffer::payload_buffer(std::size_t size) {
    if (size == 0) return;
    bytes_ = static_cast<std::uint8_t*>(allocate_buffer_memory(size));
    if (!bytes_) throw std::bad_alloc();
    size_ = size;
    capacity_ = size;
}

payload_buffer::~payload_buffer() { std::free(bytes_); }

}  // namespace zelkio

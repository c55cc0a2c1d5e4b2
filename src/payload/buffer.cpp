#include "payload/buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "common/checked.hpp"

namespace zelkio {
namespace {

constexpr std::size_t huge_page_size = std::size_t{2} << 20;
constexpr std::size_t max_spare_capacity = std::size_t{256} << 20;

struct allocation {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
};

std::mutex spare_mutex;
allocation spare;  // guarded by spare_mutex

allocation allocate(std::size_t size) {
    if (size < huge_page_size) return {static_cast<std::uint8_t*>(std::malloc(size)), size};
    {
        std::lock_guard lock(spare_mutex);
        if (spare.capacity >= size) return std::exchange(spare, {});
    }
    std::size_t capacity = 0;
    if (!checked_add(size, huge_page_size - 1, capacity)) return {};
    capacity -= capacity % huge_page_size;
    void* bytes = std::aligned_alloc(huge_page_size, capacity);
    // Only advice: without transparent huge pages the buffer still works on small pages.
    if (bytes) ::madvise(bytes, capacity, MADV_HUGEPAGE);
    return {static_cast<std::uint8_t*>(bytes), capacity};
}

void release(allocation freed) {
    if (freed.capacity >= huge_page_size && freed.capacity <= max_spare_capacity) {
        std::lock_guard lock(spare_mutex);
        if (freed.capacity > spare.capacity) std::swap(freed, spare);
    }
    std::free(freed.bytes);
}

}  // namespace

payload_buffer::payload_buffer(std::size_t size) {
    if (size == 0) return;
    const allocation got = allocate(size);
    if (!got.bytes) throw std::bad_alloc();
    bytes_ = got.bytes;
    size_ = size;
    capacity_ = got.capacity;
}

payload_buffer::~payload_buffer() {
    if (bytes_) release({bytes_, capacity_});
}

}  // namespace zelkio

// An owned byte buffer for whole payloads. It is not zero-filled, since it is always
// overwritten whole right away. Fresh pages cost more than the bytes put in them (the kernel
// faults and clears each one), so large buffers use huge pages where the kernel offers them.
// Nothing is kept once a buffer is freed: no memory stays resident between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <utility>

namespace zelkio {

// `size` bytes as payload_buffer takes them (huge pages from 2 MiB on), freed with std::free;
// null when they cannot be had.
void* allocate_buffer_memory(std::size_t size);

// Has the kernel fault in (and clear) the fresh pages of `size` bytes at `bytes` (page aligned)
// now, as writing them would, without changing what they hold: another thread may be writing
// them meanwhile. Only advice: nothing happens where the system cannot do it.
void fault_in_for_writing(void* bytes, std::size_t size);

class payload_buffer {
public:
    payload_buffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit payload_buffer(std::size_t size);
    payload_buffer(payload_buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    payload_buffer& operator=(payload_buffer&& other) noexcept {
        payload_buffer(std::move(other)).swap(*this);
        return *this;
    }
    ~payload_buffer();

    std::uint8_t* data() { return bytes_; }
    const std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> span() const { return {bytes_, size_}; }
    // Forgets the bytes past `size`; the allocation itself stays as it is.
    void shrink(std::size_t size) { size_ = std::min(size, size_); }
    // The size it was allocated with, which `resize` may go back up to (for reuse).
    std::size_t capacity() const { return capacity_; }
    void resize(std::size_t size) { size_ = std::min(size, capacity_); }

private:
    void swap(payload_buffer& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A standard allocator over the same memory, for containers sized once from a count a file gives
// (its directory's records): one allocation that faults in huge pages rather than 4 KiB ones.
template <class T>
struct huge_page_allocator {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    using value_type = T;

    huge_page_allocator() = default;
    template <class U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* memory = allocate_buffer_memory(n * sizeof(T));
        if (!memory) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }

    template <class U>
    bool operator==(const huge_page_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace zelkio

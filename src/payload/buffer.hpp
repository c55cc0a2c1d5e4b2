// An owned byte buffer for whole payloads. It is not zero-filled, since it is always
// overwritten whole right away. Fresh pages cost more than the bytes put in them (the kernel
// faults and clears each one), so large buffers use huge pages where the kernel offers them.
// Nothing is kept once a buffer is freed: no memory stays resident between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace zelkio {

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

}  // namespace zelkio

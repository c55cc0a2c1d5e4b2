// An owned byte buffer that is not zero-filled on allocation: payload buffers are always
// overwritten whole right away, and clearing gigabytes first would double the cost of a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelkio {

class payload_buffer {
public:
    payload_buffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit payload_buffer(std::size_t size)
        : bytes_(size ? std::make_unique_for_overwrite<std::uint8_t[]>(size) : nullptr), size_(size) {}

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

}  // namespace zelkio

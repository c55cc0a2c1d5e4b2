// Positional reads of stored payload bytes. The descriptor's file position is never moved.
#pragma once

#include <cstdint>
#include <string_view>

#include "payload/buffer.hpp"

namespace zelkio {

// Fills `buffer` with exactly `length` bytes of `fd` at `offset`, in pread requests of at most
// 2^30 bytes. A length of 0 touches nothing. Throws std::runtime_error
// "{path}: failed to read ZELK tensor payload" on end of file or a failed read.
void read_payload_exact(int fd, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                        std::string_view path);

// Throws std::runtime_error "{path}: failed to read ZELK tensor payload".
[[noreturn]] void payload_read_failed(std::string_view path);

// @return a new buffer holding the `length` bytes at `offset`. For a regular file the range is
// checked against the file size first, so a length beyond the end allocates nothing.
// Throws as read_payload_exact, or std::bad_alloc.
payload_buffer read_payload_bytes(int fd, std::uint64_t offset, std::uint64_t length, std::string_view path);

}  // namespace zelkio

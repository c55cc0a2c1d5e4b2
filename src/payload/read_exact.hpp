// Reads of stored payload bytes through the file layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/file_io.hpp"
#include "payload/buffer.hpp"

namespace zelkio {

// Fills `buffer` with exactly `length` bytes of `file` at `offset`. A length of 0 touches
// nothing. Throws "{path}: failed to read ZELK tensor payload": format_error when the file ends
// first, io_error when the read fails.
void read_payload_exact(const random_access_file& file, std::uint64_t offset, std::uint8_t* buffer,
                        std::uint64_t length, std::string_view path);

// @return a new buffer holding the `length` bytes at `offset`. For a regular file the range is
// checked against the file size first, so a length beyond the end allocates nothing.
// Throws as read_payload_exact, or std::bad_alloc.
payload_buffer read_payload_bytes(const random_access_file& file, std::uint64_t offset, std::uint64_t length,
                                  std::string_view path);

}  // namespace zelkio

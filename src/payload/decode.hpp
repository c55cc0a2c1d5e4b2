// Decoding stored payloads of an open file into host or GPU memory at a caller's address.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "payload/dtypes.hpp"

namespace zelkio {

// Copies `bytes` to `dst_ptr`: a plain copy for host memory, a synchronous host-to-device copy
// through the GPU runtime table followed by a device synchronisation for GPU memory. No bytes:
// nothing happens. Throws std::runtime_error for a null address, a missing runtime, or a
// failing copy or synchronisation.
void write_to_destination(std::uint64_t dst_ptr, bool dst_is_gpu, std::span<const std::uint8_t> bytes);

// Decodes one payload (decode_payload with `label`) and writes it to the destination; host
// memory takes the decoded bytes directly (decode_payload_into). Nothing is written unless the
// payload decoded whole.
void decode_payload_to(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                       std::string_view label, std::uint64_t dst_ptr, bool dst_is_gpu);

// Validates `chunks` as a tiling of `logical_nbytes`, then decodes and writes them one by one at
// `dst_ptr` + logical_offset, each read at `payload_base` + payload_offset and labelled
// "chunk <id>". When chunk k fails, chunks before k are written and the rest untouched.
void decode_chunks(int fd, std::string_view path, std::string_view name, std::uint64_t payload_base,
                   std::span<const chunk_descriptor> chunks, std::uint64_t logical_nbytes,
                   std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr, bool dst_is_gpu);

}  // namespace zelkio

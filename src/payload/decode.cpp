#include "payload/decode.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "common/checked.hpp"
#include "payload/codecs.hpp"
#include "payload/errors.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio {

void write_to_destination(std::uint64_t dst_ptr, bool dst_is_gpu, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (dst_ptr == 0) throw usage_error("ZELK decode destination pointer is null");
    void* destination = reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst_ptr));
    if (!dst_is_gpu) {
        std::memcpy(destination, bytes.data(), bytes.size());
        return;
    }
    const runtime_function_table& gpu = gpu_runtime_functions;
    if (!gpu.cudaMemcpy || !gpu.cudaDeviceSynchronize) {
        throw usage_error("ZELK decode destination is GPU but GPU runtime is not loaded");
    }
    if (gpu.cudaMemcpy(destination, bytes.data(), bytes.size(), memcpy_host_to_device) != 0) {
        throw std::runtime_error("ZELK decode cudaMemcpy HostToDevice failed");
    }
    if (gpu.cudaDeviceSynchronize() != 0) throw std::runtime_error("ZELK decode cudaDeviceSynchronize failed");
}

void decode_payload_to(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                       std::string_view label, std::uint64_t dst_ptr, bool dst_is_gpu) {
    std::size_t size = 0;
    if (!dst_is_gpu && dst_ptr != 0 && checked_cast(payload.logical_nbytes, size) && size != 0) {
        // Host memory takes the decoded bytes directly: no second buffer of the logical size.
        const std::span destination(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(dst_ptr)), size);
        decode_payload_into(fd, path, name, payload, label, destination);
        return;
    }
    const payload_buffer decoded = decode_payload(fd, path, name, payload, label);
    write_to_destination(dst_ptr, dst_is_gpu, decoded.span());
}

void decode_chunks(int fd, std::string_view path, std::string_view name, std::uint64_t payload_base,
                   std::span<const chunk_descriptor> chunks, std::uint64_t logical_nbytes,
                   std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr, bool dst_is_gpu) {
    validate_chunk_ranges(chunks, logical_nbytes, shuffle_elem_size, path, name);
    for (const chunk_descriptor& chunk : chunks) {
        payload_descriptor payload = chunk_payload(chunk, shuffle_elem_size);
        // An offset past 2^64 - 1 lies beyond any file: saturating makes the read fail at its
        // own step instead of wrapping around to bytes at the start of the file.
        if (!checked_add(payload_base, chunk.payload_offset, payload.payload_offset)) {
            payload.payload_offset = std::numeric_limits<std::uint64_t>::max();
        }
        const std::string label = "chunk " + std::to_string(chunk.chunk_id);
        std::uint64_t destination = 0;
        if (dst_ptr != 0 && checked_add(dst_ptr, chunk.logical_offset, destination)) {
            decode_payload_to(fd, path, name, payload, label, destination, dst_is_gpu);
            continue;
        }
        // A null or wrapping destination is reported once the chunk has decoded.
        const payload_buffer decoded = decode_payload(fd, path, name, payload, label);
        if (!checked_add(dst_ptr, chunk.logical_offset, destination)) {
            throw usage_error(concat(path, ": tensor ", name, " destination pointer overflows"));
        }
        write_to_destination(destination, dst_is_gpu, decoded.span());
    }
}

}  // namespace zelkio

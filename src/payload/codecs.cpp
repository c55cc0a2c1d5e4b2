#include "payload/codecs.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "common/checked.hpp"
#include "payload/checksums.hpp"
#include "payload/errors.hpp"
#include "payload/read_exact.hpp"

namespace zelkio {
namespace {

// Element by element: the output is written sequentially while the d planes are read as d
// sequential streams. (Plane by plane would write every output cache line d times.) With the
// element size a compile-time constant and the buffers known apart (__restrict), the compiler
// turns the loop into vector interleaves.
template <std::size_t ElemSize>
void unshuffle_fixed(const std::uint8_t* __restrict shuffled, std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t i = 0; i < ElemSize; ++i) out[j * ElemSize + i] = shuffled[i * count + j];
    }
}

using unshuffle_kernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

template <std::size_t... ElemSizes>
constexpr std::array<unshuffle_kernel, sizeof...(ElemSizes)> make_unshuffle_kernels(std::index_sequence<ElemSizes...>) {
    return {&unshuffle_fixed<ElemSizes>...};
}

// Compiled kernels for the element sizes of every dtype and of small structs (entry 0 unused).
constexpr auto fixed_unshuffle_kernels = make_unshuffle_kernels(std::make_index_sequence<17>{});

void unshuffle_any(const std::uint8_t* __restrict shuffled, std::uint8_t* __restrict out, std::size_t count,
                   std::size_t elem_size) {
    for (std::size_t j = 0; j < count; ++j, out += elem_size) {
        for (std::size_t i = 0; i < elem_size; ++i) out[i] = shuffled[i * count + j];
    }
}

void verify_checksum(const PayloadDescriptor& payload, std::span<const std::uint8_t> stored, std::string_view path,
                     std::string_view name, std::string_view label) {
    bool matches = true;
    if (payload.checksum_type == checksum_types::CRC32) {
        matches = crc32_of(stored) == crc32_from_field(payload.checksum);
    } else if (payload.checksum_type == checksum_types::SHA256) {
        matches = sha256_of(stored) == payload.checksum;
    }
    if (!matches) payload_error(concat(path, ": tensor ", name, " ", label, " checksum mismatch"));
}

payload_buffer zstd_decompress_payload(std::span<const std::uint8_t> stored, std::size_t logical_size) {
    payload_buffer decoded(logical_size);
    const std::size_t result = ZSTD_decompress(decoded.data(), logical_size, stored.data(), stored.size());
    if (ZSTD_isError(result)) {
        payload_error(concat("ZELK ZSTD payload decompression failed: ", ZSTD_getErrorName(result)));
    }
    if (result != logical_size) payload_error("ZELK ZSTD payload decompression failed: decoded length mismatch");
    return decoded;
}

}  // namespace

payload_buffer byte_unshuffle(std::span<const std::uint8_t> shuffled, std::uint32_t elem_size) {
    payload_buffer out(shuffled.size());
    const std::size_t count = shuffled.size() / elem_size;
    if (shuffled.empty()) return out;
    if (elem_size == 1) {
        std::memcpy(out.data(), shuffled.data(), shuffled.size());
    } else if (elem_size < fixed_unshuffle_kernels.size()) {
        fixed_unshuffle_kernels[elem_size](shuffled.data(), out.data(), count);
    } else {
        unshuffle_any(shuffled.data(), out.data(), count, elem_size);
    }
    return out;
}

payload_buffer decode_payload(int fd, std::string_view path, std::string_view name, const PayloadDescriptor& payload,
                              std::string_view label) {
    const bool compressed = payload.flags & payload_flags::COMPRESSED;
    const bool shuffled = payload.flags & payload_flags::BYTE_SHUFFLED;
    if (payload.flags > payload_flags::KNOWN) tensor_error(path, name, " has unknown tensor flags");
    if (!compressed && payload.codec != codecs::NONE) {
        tensor_error(path, name, " is uncompressed but has a non-NONE codec");
    }
    if (shuffled && payload.shuffle_elem_size == 0) tensor_error(path, name, " has zero shuffle element size");

    payload_buffer bytes = read_payload_bytes(fd, payload.payload_offset, payload.stored_size, path);
    validate_checksum_field(payload.checksum_type, payload.checksum, path, label);
    verify_checksum(payload, bytes.span(), path, name, label);

    if (compressed && payload.codec == codecs::ZSTD) {
        std::size_t logical_size = 0;
        if (!checked_cast(payload.logical_size, logical_size)) throw std::bad_alloc();
        bytes = zstd_decompress_payload(bytes.span(), logical_size);
    } else if (compressed && payload.codec != codecs::NONE) {
        payload_error("ZELK payload uses unknown compression codec; only ZSTD is supported");
    } else if (!compressed && payload.stored_size != payload.logical_size) {
        tensor_error(path, name, " stored size differs from logical size");
    }
    if (bytes.size() != payload.logical_size) tensor_error(path, name, " decoded size differs from logical size");

    if (shuffled) {
        if (bytes.size() % payload.shuffle_elem_size != 0) {
            payload_error("ZELK byte-shuffled payload length is not divisible by element size");
        }
        if (payload.shuffle_elem_size > 1 && bytes.size() != 0) {
            bytes = byte_unshuffle(bytes.span(), payload.shuffle_elem_size);
        }
    }
    return bytes;
}

payload_buffer zstd_compress_payload(std::span<const std::uint8_t> bytes, std::int32_t level) {
    payload_buffer frame(ZSTD_compressBound(bytes.size()));
    const std::size_t result = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(result)) {
        payload_error(concat("ZELK ZSTD payload compression failed: ", ZSTD_getErrorName(result)));
    }
    frame.shrink(result);
    return frame;
}

}  // namespace zelkio

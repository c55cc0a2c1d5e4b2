// The payload vocabulary shared by both containers and the decoders: dtypes, codec ids,
// payload flags, checksum types, the 32-byte checksum field and the two descriptor records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelkio {

namespace codecs {
inline constexpr std::uint32_t NONE = 0;
inline constexpr std::uint32_t ZSTD = 1;
}  // namespace codecs

namespace payload_flags {
inline constexpr std::uint32_t COMPRESSED = 1;
inline constexpr std::uint32_t BYTE_SHUFFLED = 2;
inline constexpr std::uint32_t KNOWN = COMPRESSED | BYTE_SHUFFLED;
}  // namespace payload_flags

namespace checksum_types {
inline constexpr std::uint32_t NO_CHECKSUM = 0;
inline constexpr std::uint32_t CRC32 = 1;
inline constexpr std::uint32_t SHA256 = 2;
}  // namespace checksum_types

inline constexpr std::size_t checksum_field_size = 32;
using checksum_field = std::array<std::uint8_t, checksum_field_size>;

// Storage formats carried by tensor entries.
inline constexpr std::string_view storage_raw_dense = "raw_dense";
inline constexpr std::string_view storage_chunked_raw_dense = "chunked_raw_dense";

struct payload_descriptor {
    std::uint64_t payload_offset = 0;  // absolute file offset of the first stored byte
    std::uint64_t stored_nbytes = 0;
    std::uint64_t logical_nbytes = 0;
    std::uint32_t flags = 0;
    std::uint32_t codec = 0;
    std::uint32_t shuffle_elem_size = 0;
    std::uint32_t checksum_type = 0;
    checksum_field checksum{};
};

// One chunk of a chunked tensor; it is un-shuffled with its tensor's shuffle element size.
struct chunk_descriptor {
    std::uint32_t tensor_id = 0;
    std::uint32_t chunk_id = 0;
    std::uint64_t logical_offset = 0;
    std::uint64_t logical_nbytes = 0;
    std::uint64_t payload_offset = 0;  // relative to a base the caller supplies
    std::uint64_t stored_nbytes = 0;
    std::uint32_t codec = 0;
    std::uint32_t flags = 0;
    std::uint32_t checksum_type = 0;
    checksum_field checksum{};
};

// @return the payload a chunk describes, un-shuffled with its tensor's `shuffle_elem_size`;
// payload_offset stays relative to the base the chunk's offset counts from.
payload_descriptor chunk_payload(const chunk_descriptor& chunk, std::uint32_t shuffle_elem_size);

// The dtypes a reader or writer knows: the format's core set, which the `cpp` module keeps, or
// that set and the ones the package adds (8-bit floats without negative zero, complex numbers).
enum class dtype_set { core, extended };

struct dtype_entry {
    std::string_view name;
    std::uint32_t element_bits;  // 4 for the packed F4
};

// @return the dtypes of `set` in table order (the core set first), each with its element size.
std::span<const dtype_entry> known_dtypes(dtype_set set);

// @return the element size in bits (4 for the packed F4), or 0 when `dtype` is not a dtype of
// `set`. Case-sensitive, exact spelling.
std::uint32_t dtype_element_bits(std::string_view dtype, dtype_set set = dtype_set::core);

// @return the logical byte count of a tensor of `dtype` and `shape` (the empty shape is a
// scalar). Throws format_error on overflow of the element count, then on a dtype not in
// `set`, then on overflow of the byte count, in that order.
std::uint64_t dtype_logical_nbytes(std::string_view dtype, std::span<const std::uint64_t> shape,
                                   dtype_set set = dtype_set::core);
// The same with `dtype`'s element bits looked up already (dtype_element_bits, 0 when unknown).
std::uint64_t dtype_logical_nbytes(std::uint32_t element_bits, std::string_view dtype,
                                   std::span<const std::uint64_t> shape);

// Whether `field` is well formed for `checksum_type`: all zero for NO_CHECKSUM, zero past byte 3
// for CRC32, anything for SHA256.
bool checksum_field_valid(std::uint32_t checksum_type, const checksum_field& field);

// Throws format_error unless checksum_field_valid, saying what is wrong with the field of `label`.
void validate_checksum_field(std::uint32_t checksum_type, const checksum_field& field, std::string_view path,
                             std::string_view label);

// Throws format_error unless `chunks`, in the order given, tile [0, logical_nbytes)
// without gap or overlap, none is empty, and every shuffled chunk's logical size is a multiple
// of the tensor's non-zero `shuffle_elem_size`.
void validate_chunk_ranges(std::span<const chunk_descriptor> chunks, std::uint64_t logical_nbytes,
                           std::uint32_t shuffle_elem_size, std::string_view path, std::string_view name);

// A CRC-32 value lives in bytes 0..3 of the field, least significant byte first.
std::uint32_t crc32_from_field(const checksum_field& field);
checksum_field crc32_field(std::uint32_t crc);

}  // namespace zelkio

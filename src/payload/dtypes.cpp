#include "payload/dtypes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/checked.hpp"
#include "payload/errors.hpp"

namespace zelkio {
namespace {

constexpr std::uint32_t packed_f4_bits = 4;

// The format's core set first, then the dtypes only the package's readers and writer add.
constexpr std::size_t core_dtype_count = 17;
constexpr std::array<dtype_entry, core_dtype_count + 4> dtype_table{{
    {"BOOL", 8},
    {"I8", 8},
    {"U8", 8},
    {"F8_E5M2", 8},
    {"F8_E4M3", 8},
    {"F8_E8M0", 8},
    {"I16", 16},
    {"U16", 16},
    {"F16", 16},
    {"BF16", 16},
    {"I32", 32},
    {"U32", 32},
    {"F32", 32},
    {"I64", 64},
    {"U64", 64},
    {"F64", 64},
    {"F4", packed_f4_bits},
    {"F8_E4M3FNUZ", 8},
    {"F8_E5M2FNUZ", 8},
    {"C64", 64},
    {"C128", 128},
}};
static_assert(dtype_table.size() == 21, "one entry per dtype");

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

payload_descriptor chunk_payload(const chunk_descriptor& chunk, std::uint32_t shuffle_elem_size) {
    return payload_descriptor{
        .payload_offset = chunk.payload_offset,
        .stored_nbytes = chunk.stored_nbytes,
        .logical_nbytes = chunk.logical_nbytes,
        .flags = chunk.flags,
        .codec = chunk.codec,
        .shuffle_elem_size = shuffle_elem_size,
        .checksum_type = chunk.checksum_type,
        .checksum = chunk.checksum,
    };
}

std::span<const dtype_entry> known_dtypes(dtype_set set) {
    return std::span(dtype_table).first(set == dtype_set::core ? core_dtype_count : dtype_table.size());
}

std::uint32_t dtype_element_bits(std::string_view dtype, dtype_set set) {
    const auto known = known_dtypes(set);
    auto it = std::find_if(known.begin(), known.end(), [&](const dtype_entry& e) { return e.name == dtype; });
    return it == known.end() ? 0 : it->element_bits;
}

std::uint64_t dtype_logical_nbytes(std::string_view dtype, std::span<const std::uint64_t> shape, dtype_set set) {
    return dtype_logical_nbytes(dtype_element_bits(dtype, set), dtype, shape);
}

std::uint64_t dtype_logical_nbytes(std::uint32_t bits, std::string_view dtype, std::span<const std::uint64_t> shape) {
    // The count is checked before the dtype is, so an overflowing shape is reported even when
    // the dtype is unknown.
    std::uint64_t count = 1;
    for (std::uint64_t dim : shape) {
        if (dim != 0 && count > u64_max / dim) throw format_error("ZELK tensor element count overflows");
        count *= dim;
    }
    if (bits == packed_f4_bits) {
        if (count == u64_max) throw format_error("ZELK F4 tensor size overflows");
        return (count + 1) / 2;
    }
    if (bits == 0) throw format_error(concat("ZELK tensor uses unknown dtype: ", dtype));
    std::uint64_t nbytes = 0;
    if (!checked_mul<std::uint64_t>(count, bits / 8, nbytes)) throw format_error("ZELK tensor byte size overflows");
    return nbytes;
}

bool checksum_field_valid(std::uint32_t checksum_type, const checksum_field& field) {
    static constexpr checksum_field zeros{};
    const auto zero_from = [&](std::size_t first) {
        return std::memcmp(field.data() + first, zeros.data(), field.size() - first) == 0;
    };
    switch (checksum_type) {
        case checksum_types::NO_CHECKSUM:
            return zero_from(0);
        case checksum_types::CRC32:
            return zero_from(4);
        case checksum_types::SHA256:
            return true;
        default:
            return false;
    }
}

void validate_checksum_field(std::uint32_t checksum_type, const checksum_field& field, std::string_view path,
                             std::string_view label) {
    if (checksum_field_valid(checksum_type, field)) return;
    switch (checksum_type) {
        case checksum_types::NO_CHECKSUM:
            throw format_error(concat(path, ": checksum-less ", label, " must use a zero checksum field"));
        case checksum_types::CRC32:
            throw format_error(concat(path, ": CRC32 ", label, " checksum must use only the first 4 bytes"));
        default:
            throw format_error(concat(path, ": ", label, " uses unknown checksum type"));
    }
}

void validate_chunk_ranges(std::span<const chunk_descriptor> chunks, std::uint64_t logical_nbytes,
                           std::uint32_t shuffle_elem_size, std::string_view path, std::string_view name) {
    std::uint64_t covered = 0;
    for (const chunk_descriptor& chunk : chunks) {
        if (chunk.logical_offset != covered) tensor_error(path, name, " has non-contiguous chunk logical ranges");
        if (chunk.logical_nbytes == 0) tensor_error(path, name, " has zero-sized chunk");
        if (!checked_add(covered, chunk.logical_nbytes, covered)) {
            tensor_error(path, name, " chunk logical range overflows");
        }
        if ((chunk.flags & payload_flags::BYTE_SHUFFLED) &&
            (shuffle_elem_size == 0 || chunk.logical_nbytes % shuffle_elem_size != 0)) {
            tensor_error(path, name, " chunk has incompatible shuffle size");
        }
    }
    if (covered != logical_nbytes) tensor_error(path, name, " chunks do not cover logical tensor bytes");
}

std::uint32_t crc32_from_field(const checksum_field& field) {
    return std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 | std::uint32_t{field[2]} << 16 |
           std::uint32_t{field[3]} << 24;
}

checksum_field crc32_field(std::uint32_t crc) {
    checksum_field field{};
    for (std::size_t i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return field;
}

}  // namespace zelkio

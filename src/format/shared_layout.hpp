// Layout pieces both containers share: four-character codes, the header's first fields, the data
// section's alignment (its metadata key, default and lookup) and the rounding up to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/metadata.hpp"

namespace zelkio {

// Four ASCII bytes read as one little-endian u32.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

// @return the start of a container's header: `magic`, `version`, the count of its records, the
// count of metadata pairs, then the pairs (encode_metadata). The records follow it.
std::string begin_container_header(std::uint32_t magic, std::uint32_t version, std::uint64_t record_count,
                                   const metadata_dict& metadata);

// The metadata key that sets the data section's alignment, and the alignment without it.
inline constexpr std::string_view alignment_key = "general.alignment";
inline constexpr std::uint64_t default_alignment = 32;

// @return the alignment `metadata` records: the value of alignment_key as u64, default_alignment
// when the key is absent, nullopt when its value is not an unsigned integer (0 is returned as is).
std::optional<std::uint64_t> recorded_alignment(const metadata_dict& metadata);

// The alignment a reader lays the data section out with.
// @throws metadata_conversion_error when alignment_key's value is not an unsigned integer,
//         format_error "<path>: general.alignment must be non-zero" for 0.
std::uint64_t required_alignment(const metadata_dict& metadata, std::string_view path);

// @return the smallest multiple of `alignment` (not 0) that is >= value.
// @throws format_error "<format_word> alignment overflow" when that exceeds 2^64 - 1;
//         format_word is "ZELK" or "ZELKKV".
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment, std::string_view format_word);

}  // namespace zelkio

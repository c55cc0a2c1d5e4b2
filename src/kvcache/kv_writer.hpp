// Writes whole ZELKKV containers: header, metadata, entry records and every payload laid out in
// memory first, then written in one go.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/metadata.hpp"
#include "kvcache/kv_container.hpp"

namespace zelkio {

// Throws "ZELKKV alignment must be non-zero" for alignment 0.
void require_kv_alignment(std::uint64_t alignment);

// Readers find the data section by the metadata's "general.alignment" (32 when absent), so a
// file padded to any other multiple would be read at the wrong place.
// Throws "ZELKKV alignment <alignment> differs from general.alignment <value>" (32 when absent).
void require_kv_alignment_recorded(const metadata_dict& metadata, std::uint64_t alignment);

// Throws "ZELKKV stored_nbytes must match data length" unless they are equal.
void require_kv_stored_nbytes(std::uint64_t stored_nbytes, std::uint64_t data_length);

// @return the checksum field of an entry: the caller's (32 bytes, "ZELKKV checksum must be exactly
// 32 bytes" otherwise, then validate_checksum_field with the label "ZELKKV entry"), else zero,
// the CRC-32 or the SHA-256 of `data` for checksum types 0, 1, 2 ("unsupported ZELKKV checksum
// type" for any other).
checksum_field kv_checksum_field(std::uint32_t checksum_type, std::optional<std::string_view> given,
                                 std::span<const std::uint8_t> data, std::string_view path);

// The header image: magic, version, counts and the encoded metadata; records follow.
std::string begin_kv_header_image(std::uint64_t entry_count, const metadata_dict& metadata);
void append_kv_record(std::string& image, const kv_entry& entry);

// Creates (or truncates) `path` with bits 0644 and writes the header image, zero padding to
// `alignment`, then the data image. Touches no Python object: call it without the GIL.
// The file is written beside `path` and renamed over it once whole and synced, so a failure
// leaves what stood at `path` untouched.
// @throws "<path>: failed to open ZELKKV file for writing",
//         "<path>: failed to write ZELKKV file: <reason>", the sync and rename errors naming the path.
void write_kv_image(const std::string& path, const std::string& header_image, std::uint64_t alignment,
                    const std::string& data_image);

}  // namespace zelkio

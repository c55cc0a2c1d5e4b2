// The ZELKKV container: KV-cache entries (layer, role, sequence, token range) described with
// the payload vocabulary of the tensor container, and its parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/bounded_reader.hpp"
#include "format/metadata.hpp"
#include "format/shared_layout.hpp"
#include "payload/dtypes.hpp"

namespace zelkio {

inline constexpr std::uint32_t zelkkv_magic = fourcc("ZLKV");
inline constexpr std::uint32_t zelkkv_version = 1;
// Fixed bytes of an entry record besides its name, dims and dtype.
inline constexpr std::uint64_t kv_record_fixed_size = 128;

// One entry record. Name and dtype are raw bytes; the parser has checked them as UTF-8.
struct kv_entry {
    std::string name;
    std::uint32_t layer_id = 0;
    std::uint32_t kv_role = 0;
    std::uint64_t sequence_id = 0;
    std::uint64_t token_start = 0;
    std::uint64_t token_count = 0;
    std::vector<std::uint64_t> shape;
    std::string dtype;
    payload_descriptor payload;  // payload_offset counts from the data section
};

struct kv_container {
    metadata_dict metadata;
    std::vector<kv_entry> entries;     // entry_id is the position
    std::uint64_t payload_offset = 0;  // absolute file offset of the data section
};

// Label of the checksum fields of KV entries in messages.
inline constexpr std::string_view kv_entry_label = "ZELKKV entry";

// Parses header, metadata and entry directory from `source` (label "ZELKKV", cursor at 0,
// limit = the file size), checking every record and the payload ranges; no payload byte is read.
// @throws format_error with the format's messages, the source's read messages and
//         read_metadata's; invalid_utf8_error for a name or dtype that is not UTF-8;
//         metadata_conversion_error for a "general.alignment" that is not an unsigned integer.
kv_container parse_kv(bounded_reader& source);

// The same over `file_size` bytes of an open descriptor (positional reads only).
kv_container parse_kv_fd(int fd, const std::string& path, std::uint64_t file_size);

}  // namespace zelkio

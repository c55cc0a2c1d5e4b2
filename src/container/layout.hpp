// The ZELK tensor container's fixed layout: magics, record sizes, directory flags, reserved
// metadata keys and the tensor record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tensor_shape.hpp"
#include "format/shared_layout.hpp"
#include "payload/dtypes.hpp"

namespace zelkio {

inline constexpr std::uint32_t zelk_magic = fourcc("ZELK");
inline constexpr std::uint32_t footer_magic = fourcc("ZLTF");  // overlay block and trailer
inline constexpr std::uint32_t zelk_version = 1;

inline constexpr std::uint64_t zelk_header_size = 24;
inline constexpr std::uint64_t chunk_record_size = 88;
inline constexpr std::uint64_t segment_record_size = 72;
inline constexpr std::uint64_t moe_record_size = 32;
inline constexpr std::uint64_t footer_trailer_size = 68;
inline constexpr std::uint64_t footer_block_header_size = 12;  // magic + pair count

inline constexpr std::uint32_t moe_no_segment = 0xFFFFFFFFu;

// Bits of a tensor record's directory_flags: each announces one optional field.
enum directory_flag : std::uint32_t {
    HAS_STORAGE_FORMAT = 1,
    HAS_STORED_NBYTES = 2,
    HAS_TENSOR_FLAGS = 4,
    HAS_COMPRESSION_CODEC = 8,
    HAS_SHUFFLE_ELEM_SIZE = 16,
    HAS_CHECKSUM = 32,
};
inline constexpr std::uint32_t known_directory_flags = 63;

namespace zelk_key {
inline constexpr std::string_view alignment = alignment_key;
inline constexpr std::string_view tensor_info_format = "zelk.tensor_info.format";
inline constexpr std::string_view chunk_count = "zelk.chunk_directory.count";
inline constexpr std::string_view chunk_format = "zelk.chunk_directory.format";
inline constexpr std::string_view segment_count = "zelk.segment_directory.count";
inline constexpr std::string_view segment_format = "zelk.segment_directory.format";
inline constexpr std::string_view moe_count = "zelk.moe.expert_table.count";
inline constexpr std::string_view moe_format = "zelk.moe.expert_table.format";
inline constexpr std::string_view moe_n_experts = "zelk.moe.n_experts";
}  // namespace zelk_key

// Where a writer records the SHA-256 of a new file's bytes [0, data start), as lower-case hex, in
// the amendment of generation 1 it ends the file with; every open checks it.
inline constexpr std::string_view header_digest_key = "zelkio.header_sha256";

// The fields of one tensor record, as read from a file or as a writer is told to store them.
struct tensor_description {
    std::string name;  // raw bytes; a reader checks the text when it hands it to a caller
    std::string logical_dtype;
    std::string storage_format{storage_raw_dense};
    tensor_shape shape;
    // Its payload_offset counts from the data section; its logical_nbytes is never stored but
    // computed from dtype and shape. A chunked tensor's bytes are described by its chunks.
    payload_descriptor payload;
};

}  // namespace zelkio

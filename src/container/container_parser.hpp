// Reads and validates everything of a ZELK container except its payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/footer_overlay.hpp"
#include "container/layout.hpp"
#include "format/bounded_reader.hpp"
#include "format/metadata.hpp"
#include "payload/buffer.hpp"
#include "payload/dtypes.hpp"

namespace zelkio {

struct tensor_record : tensor_description {
    std::uint64_t index = 0;
    std::vector<chunk_descriptor> chunks;  // sorted by logical_offset, then chunk_id
};

// A directory's records in file order, in one allocation reserved from its count: a directory of
// many small tensors is mostly these records, and fresh memory costs a page fault per 4 KiB.
using tensor_records = std::vector<tensor_record, huge_page_allocator<tensor_record>>;

// How many records ahead a walk over a directory asks for the memory it will touch: a line or two
// of each 240-byte record is a stride the hardware prefetcher follows poorly, so a walk over many
// small tensors' records otherwise waits on memory at nearly every one.
inline constexpr std::size_t records_ahead = 8;

// Asks for the cache lines of `size` bytes at `at`, to be written.
inline void prefetch_bytes(const void* at, std::size_t size) {
    const char* bytes = static_cast<const char*>(at);
    for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset, 1);
}

// Asks for the room of the record at `position` of `records` (reserved, not yet written); nothing
// beyond the reserved room.
inline void prefetch_record_room(const tensor_records& records, std::size_t position) {
    if (position < records.capacity()) prefetch_bytes(records.data() + position, sizeof(tensor_record));
}

// Asks for the memory of `field` of the record at `position` of `records`, when there is one.
template <class Field, class Owner>
void prefetch_record_field(const tensor_records& records, std::size_t position, Field Owner::* field) {
    if (position < records.size()) prefetch_bytes(&(records[position].*field), sizeof(Field));
}

struct segment_record {
    std::uint32_t segment_id, kind, priority, flags;
    std::uint32_t layer_start, layer_end, expert_start, expert_end;
    std::uint64_t payload_offset, payload_size;
    std::uint32_t first_tensor_id, tensor_count, prefetch_group, device_hint, cache_policy;
};

struct moe_expert_record {
    std::uint32_t tensor_id, layer_id, expert_id, expert_role, segment_id, prefetch_group, cache_policy;
};

struct container_info {
    metadata_dict metadata;  // after the footer overlay was merged in
    tensor_records tensors;
    std::vector<segment_record> segments;
    std::vector<moe_expert_record> moe_experts;
    std::uint64_t header_length = 0;
    std::uint64_t payload_end = 0;
    footer_overlay overlay;
    // The saved values of the keys the overlay replaced (keys it added are absent here).
    metadata_dict replaced_by_overlay;
};

// Parses a whole container from `source` (label "ZELK metadata", cursor at 0), checking every
// rule of the format in a fixed order; the first failing check ends the parse.
// @throws format_error with the format's messages; invalid_utf8_error for metadata text
//         and MoE tensor names that are not UTF-8; metadata_conversion_error for a reserved
//         key whose value has the wrong type.
// Tensor dtypes outside `dtypes` are refused as unknown.
container_info parse_container(bounded_reader& source, dtype_set dtypes = dtype_set::core);

// The same with the footer overlay already read (or known absent) by the caller, who checked
// where the file's amendments end: the trailer before the source's limit is not looked at.
container_info parse_container(bounded_reader& source, footer_overlay overlay, dtype_set dtypes = dtype_set::core);

// The same over `file_size` bytes of an open descriptor (positional reads only) or over
// `length` bytes of memory; `path` is used in messages only.
container_info parse_container_fd(int fd, const std::string& path, std::uint64_t file_size,
                                  dtype_set dtypes = dtype_set::core);
container_info parse_container_file(const random_access_file& file, const std::string& path, std::uint64_t file_size,
                                    dtype_set dtypes = dtype_set::core);
container_info parse_container_memory(const void* data, std::uint64_t length, const std::string& path,
                                      dtype_set dtypes = dtype_set::core);

// Parses begun in this process: lets tests see that an operation parses a file once.
[[nodiscard]] std::uint64_t container_parse_count();

}  // namespace zelkio

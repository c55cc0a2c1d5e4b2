// Encoding raw tensors from their source files into one encoded payload file: each tensor's
// bytes compressed with zstd where that pays off, stored back to back with no header, and its
// description rewritten to point there, ready for the container writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/container_writer.hpp"

namespace zelkio {

// The caller's choice of stored form, checked on construction.
struct tensor_encoder_options {
    // codec 0 stores every tensor raw; 1, or 4294967295 meaning the same, tries zstd at `level`
    // (handed to the library unchanged) and keeps its form when it is smaller than the raw
    // bytes and compressed / raw <= min_ratio.
    // @throws usage_error "ZELK compression codec is unknown", then
    //         "ZELK compression min_ratio must be in (0, 1]" (NaN included), in that order.
    tensor_encoder_options(std::uint32_t codec, std::int32_t level, double min_ratio);

    const bool try_zstd;
    const std::int32_t level;
    const double min_ratio;
};

// Writes a new file that replaces `path` once whole (replacement_file) and, tensor by tensor in order, reads the
// logical_nbytes bytes at src_offset of src_filename (each source file opened once), picks
// their stored form and appends it. Each entry is then rewritten in place to describe its
// stored bytes: payload_offset and src_offset where they start in `path`, src_filename `path`,
// stored_nbytes, flags and codec (COMPRESSED and ZSTD, or 0 and NONE),
// shuffle_elem_size 0, no checksum. The input stored_nbytes is ignored. One tensor's bytes
// (raw and compressed) are in memory at a time. Call without the GIL: it touches no Python object.
// @throws io_error "<path>: failed to open encoded ZELK payload file",
//         "<src>: failed to open tensor source file", "<src>: failed to read ZELK tensor payload",
//         "ZELK ZSTD payload compression failed: <zstd error name>", or
//         "<path>: failed to write file: <reason>", replacement_file's errors; std::bad_alloc.
//         After a failure what stood at `path` is as it was.
void encode_file_tensors(const std::string& path, std::vector<tensor_write_entry>& tensors,
                         const tensor_encoder_options& options);

}  // namespace zelkio

// Writes a whole ZELK container from tensors held in memory: each tensor (or each chunk of a large
// one) is shuffled, compressed and hashed on worker threads while its bytes are in memory, and
// the stored bytes are written once, in order, into the output file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "container/container_writer.hpp"
#include "format/metadata.hpp"

namespace zelkio {

enum class shuffle_choice : std::uint32_t {
    never = 0,
    always = 1,        // whenever the tensor is compressed and its element size is above one byte
    when_smaller = 2,  // as always, but kept only when a sample compresses smaller shuffled
};

struct memory_write_options {
    bool try_zstd = true;
    std::int32_t level = 3;
    double min_ratio = 0.9;  // a compressed form is kept when smaller and stored / raw <= min_ratio
    shuffle_choice shuffle = shuffle_choice::never;
    std::uint64_t chunk_bytes = 0;  // chunks of about this many bytes; 0: none
    std::uint64_t chunk_above = 0;  // tensors above this many bytes are chunked; 0: above chunk_bytes
    std::uint32_t checksum_type = 0;
    std::uint32_t workers = 1;
};

// One tensor to store: `data` points at its logical bytes (C order), which stay valid and
// unchanged for the whole write.
struct memory_tensor {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    const std::uint8_t* data = nullptr;
    std::uint64_t nbytes = 0;
    // When the same bytes lie at `source_offset` in the file open at `source_fd` (a mapped
    // file), a raw payload is copied from there by the kernel instead of written from `data`;
    // map_tensor_sources sets `data` from them.
    int source_fd = -1;
    std::uint64_t source_offset = 0;
};

// Maps each source file of the tensors that have a `source_fd` and no `data` once, whole and
// read-only, and points their `data` at their bytes there. The mappings last as long as the result.
// @throws usage_error "tensor <name>: its bytes lie beyond the end of its source file" when the
//         file is too short, io_error "tensor <name>: failed to map its source file" otherwise.
std::vector<file_mapping> map_tensor_sources(std::vector<memory_tensor>& tensors);

// Checks `options` and `alignment` and each tensor's size against its dtype and shape.
// @throws usage_error naming the option or tensor: "min_ratio must be in (0, 1]",
//         "workers must be at least 1", "alignment must be non-zero", "tensor <name>: ...".
void check_memory_write(const std::vector<memory_tensor>& tensors, std::uint64_t alignment,
                        const memory_write_options& options);

// Writes the container into `fd` (open for writing, empty; its position is used) and sets its
// size. Metadata pairs in order, then the chunk directory keys when any tensor is chunked (the
// caller's `metadata` must not hold them). Payloads lie in tensor order, each tensor's first on a
// multiple of gcd(alignment, 64) in the file (zeros between); a few bytes of zeros may separate the
// aligned data-section start from the first payload. The workers run ahead of the
// writer by up to 256 MiB of tensor bytes (at least one payload or chunk each), whose stored forms
// wait in memory, beside a frame and a shuffle buffer per worker. The device is asked to start
// writing what is written as it goes, since the caller syncs the file. Call without the GIL.
// `written(logical_bytes)` is called on the calling thread after each payload or chunk is written.
// @return the header image and extent, for append_header_digest.
// @throws std::runtime_error "<path>: failed to write file: <reason>" and the codec's errors,
//         check_memory_write's errors, std::bad_alloc, and whatever `written` throws.
written_container write_container_from_memory(int fd, const std::string& path,
                                              const std::vector<memory_tensor>& tensors, metadata_dict metadata,
                                              std::uint64_t alignment, const memory_write_options& options,
                                              const std::function<void(std::uint64_t)>& written = {});

}  // namespace zelkio

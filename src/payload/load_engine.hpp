// The batched load engine: decodes many stored payloads of one open file into their destinations
// (host memory, GPU memory through the runtime table, or nowhere when only verifying) on the
// caller's thread and a few of the process's pooled ones. Work is cut so both cores stay busy to
// the end: largest pieces first, raw payloads in blocks read straight into the destination (or
// verified where a file mapping holds them) and hashed while in cache, zstd payloads decoded as a
// stream from small inputs and byte-shuffled ones put in place from small windows as they decode,
// chunks of one tensor on different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "payload/dtypes.hpp"

namespace zelkio {

// One tensor to load. A plain tensor has its payload at `payload->payload_offset`, a chunked one
// its `chunks` (tiling `logical_nbytes`), their offsets counted from `base`. The name, label,
// payload and chunks are the caller's (its parsed records, mostly), which outlive the load: a load
// of many small tensors copies none of them, and lists each in a few words.
struct load_tensor {
    std::string_view name;
    std::uint64_t logical_nbytes = 0;
    std::uint32_t shuffle_elem_size = 0;
    bool chunked = false;
    std::uint64_t base = 0;
    const payload_descriptor* payload = nullptr;
    std::span<const chunk_descriptor> chunks;
    // Host or device address of `logical_nbytes` bytes; 0 when the tensor is only verified.
    std::uint64_t destination = 0;
    // What checksum messages call a plain tensor's stored bytes.
    std::string_view payload_label = "payload";
};

struct load_options {
    unsigned threads = 1;
    bool gpu = false;                               // destinations are device addresses of the GPU runtime table
    std::size_t block_size = std::size_t{1} << 20;  // read, hash and staging granularity
    // The file's bytes mapped from offset 0 on (`mapping_size` of them), or null. A raw tensor
    // without destination is then verified in place on its mapped pages (nothing copied, nothing
    // touched without a checksum), and raw bytes for GPU destinations are copied from the mapping
    // into the staging blocks; everything else is read from the file as without a mapping.
    // A page the file no longer has (cut short after it was mapped) fails the load like a short read.
    const std::uint8_t* mapping = nullptr;
    std::uint64_t mapping_size = 0;
    // When set, each run of work adds its logical bytes as it completes (a tensor, a chunk, or a
    // raw payload's run of blocks), so another thread can show progress while the load runs; it
    // then reaches the sum of the tensors' logical sizes.
    std::atomic<std::uint64_t>* progress = nullptr;
};

// Decodes every tensor of `tensors` from `file` into its destination, verifying each checksum and
// zstd frame, on at most `options.threads` threads (the caller's thread is one of them). A remote
// file is read on as many threads as it has requests in flight, in blocks of its chunk size.
// Everything is checked that can be before any thread starts. At the first failure it throws
// format_error (checksum_error for a checksum mismatch) or io_error naming the file and tensor,
// std::runtime_error for a failed GPU copy; destinations may then hold partial data. Throws
// std::bad_alloc when buffers cannot be had.
void load_tensors(const random_access_file& file, std::string_view path, std::span<const load_tensor> tensors,
                  const load_options& options);

// Bytes of host buffers (read, decode and staging blocks; not the destinations) the last load of
// a remote file held: at most its concurrency times its chunk_bytes, plus whole payloads that are
// byte-shuffled for a GPU destination.
std::uint64_t last_remote_load_buffer_bytes();

}  // namespace zelkio

// dstorage_file_handle and dstorage_stream_reader: a file opened for streaming, and a reader
// that moves a byte range of it into device memory through two staging buffers, reading chunk
// k while chunk k - 1 is copied out. Platform failures never throw: open returns false, a
// reader that cannot be built is not ready, and read_to_cuda returns a negative code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dstorage/dstorage_state.hpp"

namespace zelkio::dstorage {

class dstorage_file_handle {
public:
    explicit dstorage_file_handle(dstorage_state& state = global_dstorage_state()) : state_(state) {}

    // Closes a file already held, then opens `path` (UTF-8). @return false for an empty path,
    // before a successful init_dstorage, or when the platform cannot open the file.
    bool open(const std::string& path);
    // Lets go of the file; reads still in flight keep it open until they finish. Repeatable.
    void close() { file_.reset(); }
    const std::shared_ptr<stream_file>& file() const { return file_; }

private:
    dstorage_state& state_;
    std::shared_ptr<stream_file> file_;
};

class dstorage_stream_reader {
public:
    // Result codes of read_to_cuda.
    static constexpr std::int64_t not_ready = -1;
    static constexpr std::int64_t storage_failure = -2;  // the code is in last_hresult
    static constexpr std::int64_t copy_failure = -3;

    // Builds the queue and staging buffers; on failure prints why on standard error and stays
    // not ready (also before a successful init_dstorage).
    explicit dstorage_stream_reader(dstorage_state& state = global_dstorage_state());

    bool is_ready() const { return queue_ != nullptr; }
    // Reads `total_bytes` of fh's file from `file_offset` into device memory at `dst`.
    // @return total_bytes; not_ready; storage_failure, also for a handle holding no file
    // (E_HANDLE) and for a range that wraps around or exceeds the largest signed size
    // (E_INVALIDARG); or copy_failure, printed with the runtime's code.
    std::int64_t read_to_cuda(const dstorage_file_handle& fh, std::uint64_t dst, std::uint64_t file_offset,
                              std::uint64_t total_bytes);
    // The code of the first failure of the most recent failed read; 0 until one fails.
    std::int32_t last_hresult() const { return last_hresult_; }
    // Releases the queue and staging buffers; the reader is not ready afterwards. Repeatable.
    void close() { queue_.reset(); }

private:
    std::unique_ptr<stream_queue> queue_;
    std::uint64_t fence_value_ = 0;  // last value signalled; keeps counting across reads
    std::int32_t last_hresult_ = 0;
};

}  // namespace zelkio::dstorage

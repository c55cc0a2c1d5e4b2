// The streaming platform on Linux and other POSIX systems. Files are plain descriptors; a
// reader's queue is one worker thread doing positional reads in submission order into two
// pinned staging buffers from the GPU runtime table; the fence is a counter the worker advances;
// the error record keeps the errno of the first failed read as 0x80070000 | errno (a read that
// finds the file ending early reports ENODATA). The copy out of a staging buffer is the table's
// cudaMemcpy with the default kind, valid for a pinned host source. It blocks the reader's thread
// only: the read of the next chunk is queued before it and runs on the worker meanwhile, and with
// two slots the reader must see this copy finished before it reads into its slot again, so an
// asynchronous copy and an event would give the same schedule while needing stream entries.
//
// Setup needs no libraries and no D3D12 device: it asks the table (after load_library_functions,
// the GPU runtime's entries or the host versions) for cudaSetDevice, cudaHostAlloc, cudaFreeHost
// and cudaMemcpy, and binds the device. Under the host versions the reader works on host memory.
#pragma once

#include "dstorage/platform.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio::dstorage {

class posix_platform final : public dstorage_platform {
public:
    explicit posix_platform(const runtime_function_table& table) : table_(table) {}

    // "GPU runtime functions not loaded" while the table lacks an entry the reader needs;
    // "cudaSetDevice failed: <code>". The device address and library directory play no part.
    std::string setup(const setup_options& options) override;
    // The runtime table and this platform once set up.
    const void* device() const override { return device_; }
    const void* factory() const override { return factory_; }
    std::shared_ptr<stream_file> open_file(const std::string& utf8_path) override;
    // Failure lines: "dstorage_stream_reader: cudaHostAlloc[<slot>] failed err=<code>" and
    // "dstorage_stream_reader: cannot start the read worker: <reason>".
    std::unique_ptr<stream_queue> create_queue() override;

private:
    const runtime_function_table& table_;
    std::int32_t device_id_ = 0;
    const void* device_ = nullptr;
    const void* factory_ = nullptr;
};

}  // namespace zelkio::dstorage

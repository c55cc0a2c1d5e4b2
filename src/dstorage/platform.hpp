// The platform layer under the streaming reader. The setup sequence, the file handle and the
// two-slot read loop are written once against these interfaces; each platform supplies its files,
// its queues and its setup steps (a POSIX backend on Linux, a DirectStorage one on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelkio::dstorage {

// Size of each staging buffer and of the largest read request.
inline constexpr std::uint32_t staging_buffer_bytes = 64u << 20;
inline constexpr int staging_slot_count = 2;

struct setup_options {
    std::int32_t device_id = 0;
    std::uint64_t d3d12_device_address = 0;  // an existing device to adopt, or 0
    std::string dll_dir;                     // UTF-8 directory of the DirectStorage libraries, or empty
};

// A file opened by the platform; closed when the last owner lets go of it.
class stream_file {
public:
    virtual ~stream_file() = default;
};

// One reader's queue: it reads file ranges into two device-visible staging buffers in the order
// they were enqueued and signals a fence after each, keeping an error record of failed reads.
// Destroying it releases everything it holds.
class stream_queue {
public:
    virtual ~stream_queue() = default;
    // Reads `size` bytes at `offset` of `file` into the start of the staging buffer of `slot`.
    virtual void enqueue_read(const std::shared_ptr<stream_file>& file, std::uint64_t offset, std::uint32_t size,
                              int slot) = 0;
    // The fence reaches `value` once everything enqueued before it is done.
    virtual void enqueue_signal(std::uint64_t value) = 0;
    // Starts the work enqueued so far.
    virtual void submit() = 0;
    // Returns once the fence has reached `value`.
    virtual void wait_for(std::uint64_t value) = 0;
    // @return the HRESULT-style code of the first failed read since the last call, if any failed.
    virtual std::optional<std::int32_t> take_failure() = 0;
    // Copies `size` bytes from the start of the staging buffer of `slot` to `dst`, finished
    // reading the staging buffer when it returns. @return 0, or the GPU runtime's error code.
    virtual int copy_out(int slot, void* dst, std::uint32_t size) = 0;
};

class dstorage_platform {
public:
    virtual ~dstorage_platform() = default;
    // Runs the platform's setup steps with the caller holding the setup lock.
    // @return "" on success, else the failure text.
    virtual std::string setup(const setup_options& options) = 0;
    // The device and factory the platform holds (for the not-initialised line); null before setup.
    virtual const void* device() const = 0;
    virtual const void* factory() const = 0;
    // @return the open file, or null when the path is empty or the file cannot be opened.
    virtual std::shared_ptr<stream_file> open_file(const std::string& utf8_path) = 0;
    // Builds a reader's queue and staging buffers, printing a line on standard error for the step
    // that fails. @return the queue, or null when a step failed (what it had obtained is released).
    virtual std::unique_ptr<stream_queue> create_queue() = 0;
};

}  // namespace zelkio::dstorage

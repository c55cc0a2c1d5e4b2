// nogds_file_reader: reads byte ranges of open files into gds_device_buffer regions on worker
// threads, staging each chunk in a pinned bounce buffer (one slice per worker slot) and copying
// it to the destination through the reader's runtime table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "io/device_buffer.hpp"
#include "io/worker_slots.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio {

class nogds_file_reader {
public:
    // @throws std::invalid_argument when max_threads < 1, bounce_buffer_kib < 1, or the bounce
    // buffer size does not fit in 64 bits.
    nogds_file_reader(bool use_mmap, std::uint64_t bounce_buffer_kib, std::int32_t max_threads, bool use_gpu,
                      std::int32_t device_id);
    // Joins every worker, releases the bounce buffer and drops uncollected results.
    ~nogds_file_reader();
    nogds_file_reader(const nogds_file_reader&) = delete;
    nogds_file_reader& operator=(const nogds_file_reader&) = delete;

    // Starts reading file bytes [offset, offset + length) of `fd` into dst at ptr_off.
    // @return the request id, or -1 when the bounce buffer cannot be allocated.
    // @throws std::system_error when no thread can be started.
    std::int32_t submit_read(std::int32_t fd, const gds_device_buffer& dst, std::int64_t offset, std::int64_t length,
                             std::uint64_t ptr_off);
    // Blocks until request `id` has completed. @return dst base + ptr_off, or 0 when it failed.
    // @throws std::out_of_range when no uncollected request has this id.
    std::uint64_t wait_read(std::int32_t id);

    std::uint64_t bounce_buffer_size() const { return max_threads_ * slot_bytes_; }

private:
    struct request {
        std::int32_t id;
        std::int32_t fd;
        gds_device_buffer dst;
        std::int64_t offset;
        std::int64_t length;
        std::uint64_t ptr_off;
    };

    bool allocate_bounce_buffer();
    // The worker body. @return the request's result.
    std::uint64_t read_request(const request& r, unsigned char* slice) const;
    void complete(std::int32_t id, std::uint64_t result);

    const runtime_function_table* table_;
    std::int32_t device_id_;
    bool use_mmap_;
    std::uint64_t max_threads_;
    std::uint64_t slot_bytes_;

    // Serializes submit_read so concurrent Python threads cannot race on ids, slots or the
    // lazy allocation.
    std::mutex submit_mutex_;
    std::int32_t next_id_ = 1;
    worker_slots slots_;
    unsigned char* bounce_buffer_ = nullptr;
    // The release function of the table that allocated the bounce buffer: a later load may
    // replace the table's entries.
    int (*free_bounce_buffer_)(void*) = nullptr;

    // One entry per submitted, uncollected request; empty until its worker completes.
    std::mutex results_mutex_;
    std::condition_variable completed_;
    std::map<std::int32_t, std::optional<std::uint64_t>> results_;
};

}  // namespace zelkio

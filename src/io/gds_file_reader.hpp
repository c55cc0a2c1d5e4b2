// The direct-storage path: gds_file_handle opens and registers a file once; gds_file_reader
// reads ranges of it into gds_device_buffer regions on worker threads, with the storage driver's
// read entry when the table has one, else positional reads straight into the destination.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_io.hpp"
#include "io/device_buffer.hpp"
#include "io/worker_slots.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio {

// An open, registered file; shared by the Python handle and every request started on it, so
// the file stays open until the last of them is done.
class raw_gds_file_handle {
public:
    // @throws std::runtime_error when the file cannot be opened or registered.
    raw_gds_file_handle(const std::string& path, bool use_gpu);
    ~raw_gds_file_handle();
    raw_gds_file_handle(const raw_gds_file_handle&) = delete;
    raw_gds_file_handle& operator=(const raw_gds_file_handle&) = delete;

    const random_access_file& file() const { return *file_; }
    void* cf_handle() const { return cf_handle_; }
    const runtime_function_table& table() const { return *table_; }

private:
    std::optional<random_access_file> file_;
    void* cf_handle_ = nullptr;
    const runtime_function_table* table_;
};

class gds_file_handle {
public:
    // `flag` is accepted for compatibility and has no effect.
    gds_file_handle(const std::string& path, bool flag, bool use_gpu)
        : raw_(std::make_shared<raw_gds_file_handle>(path, use_gpu)) {}
    const std::shared_ptr<raw_gds_file_handle>& raw() const { return raw_; }

private:
    std::shared_ptr<raw_gds_file_handle> raw_;
};

class gds_file_reader {
public:
    // @throws std::invalid_argument when max_threads < 1.
    gds_file_reader(std::int32_t max_threads, bool use_gpu, std::int32_t device_id);
    // Joins every worker and drops uncollected results.
    ~gds_file_reader() = default;
    gds_file_reader(const gds_file_reader&) = delete;
    gds_file_reader& operator=(const gds_file_reader&) = delete;

    // Starts reading up to `length` bytes at `offset` of fh's file into dst at ptr_off, never
    // starting a read at or beyond `file_length`. @return the request id.
    // @throws std::system_error when no thread can be started.
    std::int32_t submit_read(const gds_file_handle& fh, const gds_device_buffer& dst, std::uint64_t offset,
                             std::uint64_t length, std::uint64_t ptr_off, std::uint64_t file_length);
    // Joins the worker of the id's slot. @return the bytes read, or -1 when a read failed or the
    // destination was too small. @throws std::out_of_range "invalid map<K, T> key" when no
    // result is stored for the id.
    std::int64_t wait_read(std::int32_t id);

private:
    struct request {
        std::int32_t id;
        std::shared_ptr<raw_gds_file_handle> file;
        gds_device_buffer dst;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t ptr_off;
        std::uint64_t file_length;
    };

    // The worker: reads, stores the result, reports the timing.
    void run(const request& r);
    // @return the bytes read, or -1.
    std::int64_t read_request(const request& r) const;

    const runtime_function_table* table_;
    std::int32_t device_id_;
    std::int32_t max_threads_;

    std::mutex results_mutex_;
    std::map<std::int32_t, std::int64_t> results_;

    // Serializes submit_read and wait_read (both touch the slots). Declared after the results
    // so that the slots, destroyed first, join every worker while the results still exist.
    std::mutex slots_mutex_;
    std::int32_t next_id_ = 1;
    worker_slots slots_;
};

}  // namespace zelkio

#include "io/gds_file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "common/checked.hpp"
#include "common/diagnostics.hpp"
#include "common/file_io.hpp"

namespace zelkio {
namespace {

using ull = unsigned long long;
using ll = long long;

[[noreturn]] void throw_handle_error(const char* format, int code) {
    char text[256];
    std::snprintf(text, sizeof text, format, code);
    throw std::runtime_error(text);
}

}  // namespace

raw_gds_file_handle::raw_gds_file_handle(const std::string& path, bool use_gpu)
    : table_(use_gpu ? &gpu_runtime_functions : &host_runtime_functions) {
    const std::int64_t start = steady_now_ns();
    file_ = random_access_file::open(path);
    if (!file_) throw_handle_error("raw_gds_file_handle: open returned an error = %d", errno);
    const int fd = file_->descriptor();
    cufile_descriptor descriptor{cufile_handle_type_opaque_fd, fd, nullptr};
    auto handle_register = table_->cuFileHandleRegister;
    const int rc = handle_register != nullptr ? handle_register(&cf_handle_, &descriptor) : -1;
    if (rc != 0) {
        file_.reset();
        throw_handle_error("raw_gds_file_handle: cuFileHandleRegister returned an error = %d", rc);
    }
    ZELKIO_DEBUG("[DEBUG] raw_gds_file_handle: fd=%d, cf_handle=%p, elapsed=%lld us\n", fd, cf_handle_,
                 static_cast<ll>(elapsed_us(start)));
}

raw_gds_file_handle::~raw_gds_file_handle() {
    if (cf_handle_ != nullptr && table_->cuFileHandleDeregister != nullptr) {
        table_->cuFileHandleDeregister(cf_handle_);
        ZELKIO_DEBUG("[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle=%p\n", cf_handle_);
    }
    const int fd = file_->descriptor();
    file_.reset();
    ZELKIO_DEBUG("[DEBUG] ~raw_gds_file_handle: close: fd=%d\n", fd);
}

gds_file_reader::gds_file_reader(std::int32_t max_threads, bool use_gpu, std::int32_t device_id)
    : table_(use_gpu ? &gpu_runtime_functions : &host_runtime_functions),
      device_id_(device_id),
      max_threads_(max_threads) {
    if (max_threads < 1)
        throw std::invalid_argument("gds_file_reader: max_threads must be at least 1, got " +
                                    std::to_string(max_threads));
}

std::int32_t gds_file_reader::submit_read(const gds_file_handle& fh, const gds_device_buffer& dst, std::uint64_t offset,
                                          std::uint64_t length, std::uint64_t ptr_off, std::uint64_t file_length) {
    std::lock_guard lock(slots_mutex_);
    const std::int32_t id = next_id_;
    // Ids stay positive; wrapping after 2^31 - 1 requests is harmless while fewer are pending.
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    slots_.start(static_cast<std::size_t>(id % max_threads_),
                 [this, r = request{id, fh.raw(), dst, offset, length, ptr_off, file_length}] { run(r); });
    return id;
}

void gds_file_reader::run(const request& r) {
    const std::int64_t t0 = steady_now_ns();
    std::int64_t result = -1;
    try {
        result = read_request(r);
    } catch (...) {
        // Nothing may escape a worker; a request that could not finish failed.
    }
    const std::int64_t t1 = steady_now_ns();
    {
        std::lock_guard lock(results_mutex_);
        results_[r.id] = result;
    }
    if (debug_log()) {
        const std::int64_t t2 = steady_now_ns();
        print_line(stdout,
                   "[DEBUG] gds_file_reader._thread: fh=%p, offset=%llu, length=%llu, count=%zd, read=%lld us, "
                   "notify=%lld us\n",
                   r.file->cf_handle(), static_cast<ull>(r.offset), static_cast<ull>(r.length),
                   static_cast<ssize_t>(result), static_cast<ll>((t1 - t0) / 1000), static_cast<ll>((t2 - t1) / 1000));
    }
}

std::int64_t gds_file_reader::read_request(const request& r) const {
    if (device_id_ >= 0 && table_->cudaSetDevice != nullptr) table_->cudaSetDevice(device_id_);
    std::uint64_t destination = 0;
    try {
        destination = r.dst.checked_address(r.ptr_off, r.length);
    } catch (const std::out_of_range& error) {
        print_line(stderr, "gds_file_reader._thread: %s\n", error.what());
        return -1;
    }
    auto* target = static_cast<unsigned char*>(to_pointer(destination));
    const raw_gds_file_handle& file = *r.file;
    auto cufile_read = file.table().cuFileRead;

    std::int64_t done = 0;
    while (static_cast<std::uint64_t>(done) < r.length) {
        std::uint64_t position = 0;
        if (!checked_add(r.offset, static_cast<std::uint64_t>(done), position) || position >= r.file_length) break;
        const std::uint64_t remaining = r.length - static_cast<std::uint64_t>(done);
        ssize_t n = 0;
        if (cufile_read != nullptr) {
            n = cufile_read(file.cf_handle(), target, remaining, static_cast<off_t>(position),
                            static_cast<off_t>(done));
        } else {
            // Positions beyond what the platform addresses fail with EINVAL like any bad offset.
            n = file.file().read_once_at(position, target + done, remaining);
        }
        ZELKIO_DEBUG(
            "[DEBUG] gds_file_reader._thread: cuFileRead(fh, %p, length=%llu, off=%llu, ptr_off=%llu, count=%zd)=%zd\n",
            static_cast<void*>(target), static_cast<ull>(r.length), static_cast<ull>(r.offset),
            static_cast<ull>(r.ptr_off), static_cast<ssize_t>(done), n);
        if (n < 0) {
            print_line(stderr, "gds_file_reader._thread: cuFileRead returned an error: errno=%d\n", errno);
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t gds_file_reader::wait_read(std::int32_t id) {
    {
        std::lock_guard lock(slots_mutex_);
        // Ids below 1 were never handed out; their remainder would name no slot.
        if (id > 0) slots_.join(static_cast<std::size_t>(id % max_threads_));
    }
    std::lock_guard lock(results_mutex_);
    auto found = results_.find(id);
    if (found == results_.end()) throw std::out_of_range("invalid map<K, T> key");
    const std::int64_t result = found->second;
    results_.erase(found);
    return result;
}

}  // namespace zelkio

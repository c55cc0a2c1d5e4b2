#include "io/nogds_file_reader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/checked.hpp"
#include "common/diagnostics.hpp"
#include "common/file_io.hpp"
#include "common/file_io_mapped.hpp"
#include "io/metrics.hpp"

namespace zelkio {
namespace {

using ull = unsigned long long;
using ll = long long;

// Chunks up to this size are followed by a device synchronize before the slice is refilled.
constexpr std::uint64_t synchronized_chunk_limit = 65536;
std::uint64_t slot_kib_for(std::uint64_t bounce_buffer_kib, std::uint64_t max_threads) {
    // Rounded up, written so that a huge bounce_buffer_kib cannot wrap.
    return bounce_buffer_kib / max_threads + (bounce_buffer_kib % max_threads != 0 ? 1 : 0);
}

std::uint64_t slot_bytes_for(std::uint64_t bounce_buffer_kib, std::int32_t max_threads) {
    if (max_threads < 1)
        throw std::invalid_argument("nogds_file_reader: max_threads must be at least 1, got " +
                                    std::to_string(max_threads));
    if (bounce_buffer_kib < 1)
        throw std::invalid_argument("nogds_file_reader: bounce_buffer_kib must be at least 1, got 0");
    const auto threads = static_cast<std::uint64_t>(max_threads);
    std::uint64_t slot_bytes = 0, total = 0;
    if (!checked_mul(slot_kib_for(bounce_buffer_kib, threads), std::uint64_t{1024}, slot_bytes) ||
        !checked_mul(slot_bytes, threads, total))
        throw std::invalid_argument("nogds_file_reader: bounce buffer of " + std::to_string(bounce_buffer_kib) +
                                    " KiB is too large");
    return slot_bytes;
}

}  // namespace

nogds_file_reader::nogds_file_reader(bool use_mmap, std::uint64_t bounce_buffer_kib, std::int32_t max_threads,
                                     bool use_gpu, std::int32_t device_id)
    : table_(use_gpu ? &gpu_runtime_functions : &host_runtime_functions),
      device_id_(device_id),
      use_mmap_(use_mmap),
      max_threads_(static_cast<std::uint64_t>(max_threads)),
      slot_bytes_(slot_bytes_for(bounce_buffer_kib, max_threads)) {}

nogds_file_reader::~nogds_file_reader() {
    const std::int64_t start = steady_now_ns();
    slots_.join_all();
    if (bounce_buffer_ != nullptr) {
        free_bounce_buffer_(bounce_buffer_);
        ZELKIO_DEBUG("[DEBUG] cudaFreeHost, addr=%p, size=%lli\n", static_cast<void*>(bounce_buffer_),
                     static_cast<ll>(bounce_buffer_size()));
        bounce_buffer_bytes_counter.fetch_sub(bounce_buffer_size());
    }
    ZELKIO_DEBUG("[DEBUG] ~nogds_file_reader: elapsed=%lld us\n", static_cast<ll>(elapsed_us(start)));
}

bool nogds_file_reader::allocate_bounce_buffer() {
    const std::int64_t start = steady_now_ns();
    const std::uint64_t size = bounce_buffer_size();
    void* address = nullptr;
    auto host_alloc = table_->cudaHostAlloc;
    if (host_alloc == nullptr || table_->cudaFreeHost == nullptr || host_alloc(&address, size, 0) != 0) {
        print_line(stdout, "nogds_file_reader.submit_read: cudaHostAlloc(%lli) failed\n", static_cast<ll>(size));
        return false;
    }
    bounce_buffer_ = static_cast<unsigned char*>(address);
    free_bounce_buffer_ = table_->cudaFreeHost;
    bounce_buffer_bytes_counter.fetch_add(size);
    ZELKIO_DEBUG("[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=%p, size=%lli, elapsed=%lld us\n", address,
                 static_cast<ll>(size), static_cast<ll>(elapsed_us(start)));
    return true;
}

std::int32_t nogds_file_reader::submit_read(std::int32_t fd, const gds_device_buffer& dst, std::int64_t offset,
                                            std::int64_t length, std::uint64_t ptr_off) {
    std::lock_guard submit_lock(submit_mutex_);
    const std::int32_t id = next_id_;
    // Ids stay positive; wrapping after 2^31 - 1 requests is harmless while fewer are pending.
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    if (bounce_buffer_ == nullptr && !allocate_bounce_buffer()) return -1;

    const std::uint64_t slot = static_cast<std::uint64_t>(id) % max_threads_;
    // Joining the slot's previous worker first: its slice is about to be reused.
    slots_.join(slot);
    {
        std::lock_guard lock(results_mutex_);
        results_[id].reset();
    }
    try {
        slots_.start(slot, [this, r = request{id, fd, dst, offset, length, ptr_off},
                            slice = bounce_buffer_ + slot * slot_bytes_] {
            std::uint64_t result = 0;
            try {
                result = read_request(r, slice);
            } catch (...) {
                // Nothing may escape a worker; a request that could not finish is a failed one.
            }
            complete(r.id, result);
        });
    } catch (...) {
        std::lock_guard lock(results_mutex_);
        results_.erase(id);
        throw;
    }
    ZELKIO_DEBUG("[DEBUG] nogds_file_reader.submit_read #3, thread_id=%d\n", id);
    return id;
}

std::uint64_t nogds_file_reader::read_request(const request& r, unsigned char* slice) const {
    if (device_id_ >= 0 && table_->cudaSetDevice != nullptr) table_->cudaSetDevice(device_id_);

    if (use_mmap_ && (r.offset < 0 || r.length < 0)) return 0;
    // A negative length is a huge unsigned one here, so it fails this check too.
    const auto length = static_cast<std::uint64_t>(r.length);
    const auto offset = static_cast<std::uint64_t>(r.offset);
    std::uint64_t destination = 0;
    try {
        destination = r.dst.checked_address(r.ptr_off, length);
    } catch (const std::out_of_range& error) {
        print_line(stdout, "nogds_file_reader._thread: %s\n", error.what());
        return 0;
    }

    const random_access_file file = random_access_file::borrow(r.fd);
    file_mapping mapping;
    if (use_mmap_ && length > 0) {
        const std::int64_t start = steady_now_ns();
        mapping = file.map(offset, length);
        if (mapping.data() == nullptr) {
            print_line(stdout, "nogds_file_reader._thread: mmap(fd=%d, offset=%llu, length=%llu) failed\n", r.fd,
                       static_cast<ull>(offset), static_cast<ull>(length));
            return 0;
        }
        ZELKIO_DEBUG("[DEBUG] nogds_file_reader._thread: mmap, fd=%d, offset=%llu, length=%llu, elapsed=%lld us\n",
                     r.fd, static_cast<ull>(offset), static_cast<ull>(length), static_cast<ll>(elapsed_us(start)));
    }

    auto copy = table_->cudaMemcpy;
    auto synchronize = table_->cudaDeviceSynchronize;
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t chunk = std::min(length - done, slot_bytes_);
        const std::int64_t t1 = steady_now_ns();
        if (use_mmap_) {
            if (!copy_from_mapping(slice, mapping.data() + done, chunk)) {
                print_line(stdout,
                           "nogds_file_reader._thread: mmap(fd=%d, offset=%llu, length=%llu) failed: the file "
                           "ends before byte %llu\n",
                           r.fd, static_cast<ull>(offset), static_cast<ull>(length),
                           static_cast<ull>(offset + done + chunk));
                return 0;
            }
        } else if (const std::uint64_t got = file.read_at(offset + done, slice, chunk).bytes; got != chunk) {
            print_line(
                stdout,
                "nogds_file_reader._thread failed: pread(fd=%d, buffer=%p, offset=%llu, count=%lli, l=%lli), c=%lli\n",
                r.fd, static_cast<void*>(slice), static_cast<ull>(offset), static_cast<ll>(done),
                static_cast<ll>(chunk), static_cast<ll>(got));
            return 0;
        }
        const std::int64_t t2 = steady_now_ns();
        void* target = to_pointer(destination + done);
        const int err = copy != nullptr ? copy(target, slice, chunk, memcpy_host_to_device) : -1;
        if (err != 0) {
            print_line(stdout, "nogds_file_reader._thread: cudaMemcpy(%p, %p, %lli) failed, err=%d\n", target,
                       static_cast<void*>(slice), static_cast<ll>(done), err);
            return 0;
        }
        if (chunk <= synchronized_chunk_limit && synchronize != nullptr) synchronize();
        done += chunk;
        if (debug_log()) {
            const std::int64_t t3 = steady_now_ns();
            print_line(stdout,
                       "[DEBUG] nogds_file_reader._thread: read (mmap=%d), fd=%d, offset=%llu, count=%lli, c=%lli, "
                       "copy=%lld us, cuda_copy=%lld us\n",
                       use_mmap_ ? 1 : 0, r.fd, static_cast<ull>(offset), static_cast<ll>(done), static_cast<ll>(chunk),
                       static_cast<ll>((t2 - t1) / 1000), static_cast<ll>((t3 - t2) / 1000));
        }
    }
    return destination;
}

void nogds_file_reader::complete(std::int32_t id, std::uint64_t result) {
    {
        std::lock_guard lock(results_mutex_);
        results_[id] = result;
    }
    // All waiters wake: several Python threads may wait on one reader for different ids.
    completed_.notify_all();
}

std::uint64_t nogds_file_reader::wait_read(std::int32_t id) {
    std::unique_lock lock(results_mutex_);
    auto unknown = [&] {
        return std::out_of_range("nogds_file_reader.wait_read: no pending request with id " + std::to_string(id));
    };
    if (!results_.contains(id)) throw unknown();
    // Looked up afresh after every wake-up: another waiter for the same id may have taken it.
    auto found = results_.end();
    completed_.wait(lock, [&] {
        found = results_.find(id);
        return found == results_.end() || found->second.has_value();
    });
    if (found == results_.end()) throw unknown();
    const std::uint64_t result = *found->second;
    results_.erase(found);
    lock.unlock();
    // A second waiter for this id must learn that it is gone.
    completed_.notify_all();
    return result;
}

}  // namespace zelkio

#include "runtime/staging_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/text.hpp"

namespace zelkio {
namespace {

// "<what> failed: <entry> returned <code>"
std::string failed_call(std::string_view what, std::string_view entry, int code) {
    return concat(what, " failed: ", entry, " returned ", std::to_string(code));
}

}  // namespace

staging_pool::staging_pool(const runtime_function_table& gpu, std::size_t block_size, std::size_t block_count,
                           std::string_view path)
    : gpu_(gpu), block_size_(block_size), path_(path) {
    if (!gpu_.cudaMemcpy || !gpu_.cudaDeviceSynchronize || !gpu_.cudaHostAlloc || !gpu_.cudaFreeHost) {
        throw std::runtime_error(concat(path_, ": GPU destination but the GPU runtime is not loaded"));
    }
    try {
        slots_.resize(block_count);
        for (slot& s : slots_) {
            void* block = nullptr;
            if (gpu_.cudaHostAlloc(&block, block_size_, 0) != 0 || !block) {
                throw std::runtime_error(concat(path_, ": pinned staging allocation failed"));
            }
            s.bytes = static_cast<std::uint8_t*>(block);
        }
        if (has_stream_entries(gpu_)) {
            if (const int rc = gpu_.cudaStreamCreateWithFlags(&stream_, stream_non_blocking); rc != 0) {
                stream_ = nullptr;
                throw std::runtime_error(
                    concat(path_, ": ", failed_call("GPU stream creation", "cudaStreamCreateWithFlags", rc)));
            }
            for (slot& s : slots_) {
                if (const int rc = gpu_.cudaEventCreateWithFlags(&s.copied, event_blocking_sync | event_disable_timing);
                    rc != 0) {
                    s.copied = nullptr;
                    throw std::runtime_error(
                        concat(path_, ": ", failed_call("GPU event creation", "cudaEventCreateWithFlags", rc)));
                }
            }
        }
    } catch (...) {
        release();
        throw;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
}

staging_pool::~staging_pool() {
    // A pinned block must outlive its copy: after a failure the batch ends without finish().
    if (stream_ && !finished_) gpu_.cudaStreamSynchronize(stream_);
    release();
}

void staging_pool::release() {
    for (slot& s : slots_) {
        if (s.copied) gpu_.cudaEventDestroy(s.copied);
        if (s.bytes) gpu_.cudaFreeHost(s.bytes);
    }
    slots_.clear();
    if (stream_) gpu_.cudaStreamDestroy(stream_);
    stream_ = nullptr;
}

std::size_t staging_pool::index_of(const std::uint8_t* block) const {
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.bytes == block; });
    return static_cast<std::size_t>(found - slots_.begin());
}

void staging_pool::put_back(std::size_t index, bool in_flight) {
    slots_[index].in_flight = in_flight;
    {
        std::lock_guard lock(mutex_);
        if (in_flight) {
            free_.push_back(index);
        } else {
            free_.push_front(index);
        }
    }
    returned_.notify_one();
}

void staging_pool::fail(std::string message) {
    const auto failure = std::make_exception_ptr(std::runtime_error(std::move(message)));
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = failure;
    }
    returned_.notify_all();  // threads waiting for a block stop waiting
    std::rethrow_exception(failure);
}

void staging_pool::fail_copy(std::string_view subject, std::string_view entry, int code) {
    fail(concat(path_, ": ", subject, ": ", failed_call("host-to-device copy", entry, code)));
}

std::uint8_t* staging_pool::acquire() {
    std::size_t index = 0;
    {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return !free_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        index = free_.front();
        free_.pop_front();
    }
    slot& s = slots_[index];
    if (s.in_flight) {
        if (const int rc = gpu_.cudaEventSynchronize(s.copied); rc != 0) {
            const std::string subject = s.subject;  // the slot is another thread's once put back
            put_back(index, false);
            fail_copy(subject, "cudaEventSynchronize", rc);
        }
        s.in_flight = false;
    }
    return s.bytes;
}

void staging_pool::submit(std::uint8_t* block, std::uint64_t device_address, std::size_t length,
                          std::string_view subject) {
    const std::size_t index = index_of(block);
    slot& s = slots_[index];
    s.subject.assign(subject);
    void* target = to_pointer(device_address);
    if (!stream_) {
        const int rc = gpu_.cudaMemcpy(target, block, length, memcpy_host_to_device);
        put_back(index, false);
        if (rc != 0) fail_copy(subject, "cudaMemcpy", rc);
        return;
    }
    if (const int rc = gpu_.cudaMemcpyAsync(target, block, length, memcpy_host_to_device, stream_); rc != 0) {
        put_back(index, false);
        fail_copy(subject, "cudaMemcpyAsync", rc);
    }
    if (const int rc = gpu_.cudaEventRecord(s.copied, stream_); rc != 0) {
        // The copy is issued but cannot be waited for alone: the block stays out of use.
        fail_copy(subject, "cudaEventRecord", rc);
    }
    put_back(index, true);
}

void staging_pool::give_back(std::uint8_t* block) { put_back(index_of(block), false); }

void staging_pool::finish() {
    {
        std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }
    const int rc = stream_ ? gpu_.cudaStreamSynchronize(stream_) : gpu_.cudaDeviceSynchronize();
    finished_ = rc == 0;
    if (rc != 0) {
        fail(concat(path_, ": ",
                    failed_call("GPU synchronisation after the host-to-device copies",
                                stream_ ? "cudaStreamSynchronize" : "cudaDeviceSynchronize", rc)));
    }
}

}  // namespace zelkio

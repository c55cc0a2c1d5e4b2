#include "dstorage/posix_platform.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/diagnostics.hpp"
#include "dstorage/dstorage_state.hpp"
#include "dstorage/hresult.hpp"
#include "dstorage/posix_file.hpp"

namespace zelkio::dstorage {

namespace {

class posix_queue final : public stream_queue {
public:
    explicit posix_queue(const runtime_function_table& table) : table_(table) {}

    // Stops the worker after the read it is doing, then frees the staging buffers.
    ~posix_queue() override {
        if (worker_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            work_ready_.notify_one();
            worker_.join();
        }
        for (void* buffer : staging_) {
            if (buffer != nullptr) table_.cudaFreeHost(buffer);
        }
    }

    // @return false after printing the failure line.
    bool build() {
        for (int slot = 0; slot < staging_slot_count; ++slot) {
            const int rc = table_.cudaHostAlloc(&staging_[slot], staging_buffer_bytes, 0);
            if (rc != 0) {
                staging_[slot] = nullptr;
                print_line(stderr, "dstorage_stream_reader: cudaHostAlloc[%d] failed err=%d\n", slot, rc);
                return false;
            }
        }
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            print_line(stderr, "dstorage_stream_reader: cannot start the read worker: %s\n", e.what());
            return false;
        }
        return true;
    }

    void enqueue_read(const std::shared_ptr<stream_file>& file, std::uint64_t offset, std::uint32_t size,
                      int slot) override {
        enqueued_.push_back({std::static_pointer_cast<posix_file>(file), offset, size, slot, 0});
    }

    void enqueue_signal(std::uint64_t value) override { enqueued_.push_back({nullptr, 0, 0, 0, value}); }

    void submit() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            submitted_.insert(submitted_.end(), enqueued_.begin(), enqueued_.end());
        }
        enqueued_.clear();
        work_ready_.notify_one();
    }

    void wait_for(std::uint64_t value) override {
        std::unique_lock<std::mutex> lock(mutex_);
        fence_reached_.wait(lock, [&] { return completed_ >= value; });
    }

    // Retrieving the record clears it, so one failed read does not fail every later one.
    std::optional<std::int32_t> take_failure() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failure_count_ == 0) return std::nullopt;
        failure_count_ = 0;
        return first_failure_;
    }

    int copy_out(int slot, void* dst, std::uint32_t size) override {
        return table_.cudaMemcpy(dst, staging_[slot], size, memcpy_default);
    }

private:
    // A read when `file` is set, else a fence signal of `signal_value`. The operation owns a
    // reference to its file, so closing the handle mid-read cannot close the descriptor under it.
    struct operation {
        std::shared_ptr<posix_file> file;
        std::uint64_t offset;
        std::uint32_t size;
        int slot;
        std::uint64_t signal_value;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [&] { return stopping_ || !submitted_.empty(); });
            if (stopping_) return;
            operation op = std::move(submitted_.front());
            submitted_.pop_front();
            if (op.file) {
                lock.unlock();
                const int error = op.file->read_exact_at(op.offset, staging_[op.slot], op.size);
                op.file.reset();
                lock.lock();
                if (error != 0 && failure_count_++ == 0) first_failure_ = hresult_from_errno(error);
            } else {
                completed_ = op.signal_value;
                fence_reached_.notify_all();
            }
        }
    }

    const runtime_function_table& table_;
    std::array<void*, staging_slot_count> staging_{};
    std::vector<operation> enqueued_;  // the reader's thread only, until submit

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable fence_reached_;
    std::deque<operation> submitted_;
    bool stopping_ = false;
    std::uint64_t completed_ = 0;
    std::uint32_t failure_count_ = 0;
    std::int32_t first_failure_ = 0;
    std::thread worker_;  // last: started once everything it touches exists
};

}  // namespace

std::string posix_platform::setup(const setup_options& options) {
    if (!table_.cudaSetDevice || !table_.cudaHostAlloc || !table_.cudaFreeHost || !table_.cudaMemcpy) {
        return "GPU runtime functions not loaded";
    }
    const int rc = table_.cudaSetDevice(options.device_id);
    if (rc != 0) return "cudaSetDevice failed: " + std::to_string(rc);
    device_id_ = options.device_id;
    device_ = &table_;
    factory_ = this;
    return "";
}

std::shared_ptr<stream_file> posix_platform::open_file(const std::string& utf8_path) {
    if (utf8_path.empty()) return nullptr;
    auto file = std::make_shared<posix_file>(utf8_path);
    if (!file->valid()) return nullptr;
    return file;
}

std::unique_ptr<stream_queue> posix_platform::create_queue() {
    if (table_.cudaSetDevice) table_.cudaSetDevice(device_id_);
    auto queue = std::make_unique<posix_queue>(table_);
    if (!queue->build()) return nullptr;
    return queue;
}

dstorage_platform& native_dstorage_platform() {
    // Never torn down, like the state that refers to it.
    static auto* platform = new posix_platform(gpu_runtime_functions);
    return *platform;
}

}  // namespace zelkio::dstorage

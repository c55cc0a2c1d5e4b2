// Pinned staging blocks between threads that produce bytes on the host and the GPU they go to.
// A thread fills a block and submits it: its copy is issued on the pool's own stream with an
// event recorded behind it, and the thread goes on filling the next block while this one is
// copied. A block is handed out again only once its event has been reached, oldest copy first,
// and one stream synchronise ends the batch. A runtime without stream and event entries gets
// blocking copies instead (a block is free again when its copy returns) and one device
// synchronise at the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_table.hpp"

namespace zelkio {

class staging_pool {
public:
    // Obtains `block_count` pinned blocks of `block_size` bytes from `gpu` and, where it has them,
    // a stream and one event per block. Failures name `path`. Throws std::runtime_error when the
    // runtime is not loaded or a step fails, having released what it obtained.
    staging_pool(const runtime_function_table& gpu, std::size_t block_size, std::size_t block_count,
                 std::string_view path);
    // Waits for the copies still in flight, then releases the blocks, events and stream.
    ~staging_pool();
    staging_pool(const staging_pool&) = delete;
    staging_pool& operator=(const staging_pool&) = delete;

    std::size_t block_size() const { return block_size_; }
    // Whether copies run asynchronously on a stream.
    bool asynchronous() const { return stream_ != nullptr; }

    // @return a block free to fill, waiting for the oldest copy in flight when every block is
    // taken. Throws std::runtime_error once a copy has failed.
    std::uint8_t* acquire();
    // Issues the copy of the first `length` bytes of `block` (from acquire) to `device_address`;
    // the block goes back to the pool. `subject` ("tensor <name>") names the copy in a failure.
    // Throws std::runtime_error when the copy cannot be issued.
    void submit(std::uint8_t* block, std::uint64_t device_address, std::size_t length, std::string_view subject);
    // Returns a block from acquire without copying it.
    void give_back(std::uint8_t* block);
    // Waits until every submitted copy has completed: the one synchronise of the batch. Throws
    // std::runtime_error when a copy or the synchronise failed.
    void finish();

private:
    struct slot {
        std::uint8_t* bytes = nullptr;
        void* copied = nullptr;  // event recorded behind the block's last copy
        bool in_flight = false;  // that copy may still be running
        std::string subject;     // what the block's last copy belongs to
    };

    std::size_t index_of(const std::uint8_t* block) const;
    // Puts the slot back: at the end of the queue after a copy, in front when it is free now.
    void put_back(std::size_t index, bool in_flight);
    // Records the first failure; throws it.
    [[noreturn]] void fail(std::string message);
    // fail with "<path>: <subject>: host-to-device copy failed: <entry> returned <code>".
    [[noreturn]] void fail_copy(std::string_view subject, std::string_view entry, int code);
    void release();

    const runtime_function_table& gpu_;
    const std::size_t block_size_;
    const std::string path_;
    void* stream_ = nullptr;
    std::vector<slot> slots_;
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable returned_;
    std::deque<std::size_t> free_;  // guarded by mutex_; oldest copy first
    std::exception_ptr failure_;    // guarded by mutex_
};

}  // namespace zelkio

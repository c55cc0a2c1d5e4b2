// The process-wide streaming setup: which platform serves the readers and whether init_dstorage
// has succeeded. Setups are serialised by one lock; once initialised the state stays so.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "dstorage/platform.hpp"

namespace zelkio::dstorage {

class dstorage_state {
public:
    explicit dstorage_state(dstorage_platform& platform) : platform_(platform) {}
    dstorage_state(const dstorage_state&) = delete;
    dstorage_state& operator=(const dstorage_state&) = delete;

    // Runs the platform's setup unless the state is already initialised. Never throws for a
    // platform failure. @return "ok", or the failure text of this attempt.
    std::string init(const setup_options& options);
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }
    dstorage_platform& platform() const { return platform_; }

private:
    dstorage_platform& platform_;
    std::mutex setup_mutex_;
    // Set last, after the platform holds its device and factory; readers read it without the lock.
    std::atomic<bool> initialized_{false};
};

// The state of this process, over the platform this build runs on.
dstorage_state& global_dstorage_state();
// The platform of this build: the DirectStorage one on Windows, the POSIX one elsewhere.
dstorage_platform& native_dstorage_platform();

}  // namespace zelkio::dstorage

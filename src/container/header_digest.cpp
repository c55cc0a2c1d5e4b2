#include "container/header_digest.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "payload/read_exact.hpp"

namespace zelkio {

namespace {

// The thread wakes once the cursor is this far ahead of what it hashed: a few wake-ups for a
// directory of megabytes, and what is left when the parse ends takes well under a millisecond.
constexpr std::uint64_t hash_step = 1024 * 1024;
// Bytes read again per call.
constexpr std::size_t read_piece = 256 * 1024;

}  // namespace

struct header_digest_task::state {
    state(const random_access_file& file, std::string path) : file(file.view()), path(std::move(path)) {}

    random_access_file file;
    std::string path;
    std::mutex mutex;
    std::condition_variable moved;
    std::uint64_t passed = 0;             // guarded by mutex, as the two below
    std::uint64_t wake_at = 0;            // where the cursor wakes the thread
    std::optional<std::uint64_t> length;  // the header's, once known
    std::atomic<bool> stopped = false;    // set under the mutex, read without it between reads
    sha256_digest digest{};               // written by run before it returns
};

namespace {

void run(header_digest_task::state& s) {
    sha256_stream stream;
    std::vector<std::uint8_t> block(read_piece);
    std::uint64_t hashed = 0;
    while (true) {
        std::uint64_t until = 0;
        bool last = false;
        {
            std::unique_lock lock(s.mutex);
            s.wake_at = hashed + hash_step;
            s.moved.wait(lock, [&] { return s.stopped || s.length || s.passed >= s.wake_at; });
            if (s.stopped) return;
            // The cursor never passes the header's end, so neither does `hashed`.
            last = s.length.has_value();
            until = s.length.value_or(s.passed);
        }
        while (hashed < until) {
            if (s.stopped.load(std::memory_order_relaxed)) return;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, until - hashed));
            read_payload_exact(s.file, hashed, block.data(), n, s.path);
            stream.update(std::span<const std::uint8_t>(block.data(), n));
            hashed += n;
        }
        if (last) {
            s.digest = stream.finish();
            return;
        }
    }
}

}  // namespace

header_digest_task::header_digest_task(const random_access_file& file, std::string path)
    : state_(std::make_shared<state>(file, std::move(path))) {
    task_ = thread_pool::shared().start([shared = state_] { run(*shared); });
}

header_digest_task::~header_digest_task() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->moved.notify_all();
    if (thread_pool::shared().withdraw(task_)) return;
    try {
        task_.wait();
    } catch (...) {  // a failed read of a digest no one asked for
    }
}

void header_digest_task::passed(std::uint64_t position) {
    bool wake = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->passed = position;
        wake = position >= state_->wake_at;
    }
    if (wake) state_->moved.notify_one();
}

void header_digest_task::finish(std::uint64_t length) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->length = length;
    }
    state_->moved.notify_one();
}

sha256_digest header_digest_task::digest() {
    // A task no thread has taken up yet (the machine is busy) is taken back and run here, rather
    // than waiting for the time slice its thread needs.
    if (thread_pool::shared().withdraw(task_)) {
        task_ = pool_task();
        run(*state_);
    } else {
        task_.wait();
    }
    return state_->digest;
}

}  // namespace zelkio

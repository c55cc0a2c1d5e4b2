#include "common/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace zelkio {

struct pool_task::state {
    std::function<void()> task;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;           // guarded by mutex
    std::exception_ptr failure;  // written before done
};

void pool_task::wait() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
    if (state_->failure) std::rethrow_exception(state_->failure);
}

bool pool_task::wait_for(std::chrono::milliseconds timeout) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->finished.wait_for(lock, timeout, [&] { return state_->done; });
}

namespace {

std::atomic<thread_pool*> process_pool{nullptr};

}  // namespace

thread_pool& thread_pool::shared() {
    static const bool forks_handled = [] {
        // The child's copy of the pool counts threads it does not have and may hold its mutex
        // locked: it is left as it is, and the child starts over with a pool of its own.
        pthread_atfork(nullptr, nullptr, [] { process_pool.store(nullptr); });
        return true;
    }();
    (void)forks_handled;
    thread_pool* pool = process_pool.load(std::memory_order_acquire);
    while (pool == nullptr) {
        thread_pool* made = new thread_pool();
        if (process_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread made it first; `pool` is that one
    }
    return *pool;
}

pool_task thread_pool::start(std::function<void()> task) {
    auto state = std::make_shared<pool_task::state>();
    state->task = std::move(task);
    std::unique_lock lock(mutex_);
    queue_.push_back(state);
    if (queue_.size() <= idle_) {
        lock.unlock();
        queued_.notify_one();
        return pool_task(std::move(state));
    }
    try {
        std::thread([this] { serve(); }).detach();
    } catch (...) {
        queue_.pop_back();
        throw;
    }
    ++idle_;  // the new thread, counted from its start: it takes a task without waiting
    return pool_task(std::move(state));
}

bool thread_pool::withdraw(const pool_task& task) {
    if (!task.state_) return false;
    const std::lock_guard lock(mutex_);
    const auto queued = std::find(queue_.begin(), queue_.end(), task.state_);
    if (queued == queue_.end()) return false;
    queue_.erase(queued);
    return true;
}

void thread_pool::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        const std::shared_ptr<pool_task::state> next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            next->task();
        } catch (...) {
            next->failure = std::current_exception();
        }
        next->task = nullptr;  // what it holds goes now, not when the handle does
        // Idle again before the waiter hears of it, so that the waiter's next task finds this
        // thread instead of starting another.
        lock.lock();
        ++idle_;
        lock.unlock();
        {
            const std::lock_guard done_lock(next->mutex);
            next->done = true;
        }
        next->finished.notify_all();
        lock.lock();
    }
}

}  // namespace zelkio

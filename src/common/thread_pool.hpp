// The process's worker threads: made when work needs one and none is idle, then kept for the next
// work instead of ending with it. The load engine and the writer's encoders run their threads
// here, so a program that loads many files starts threads for its busiest moment only, not for
// every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zelkio {

// A task handed to the pool, to wait for.
class pool_task {
public:
    pool_task() = default;
    // Waits until the task has run; rethrows what it threw. Does nothing on an empty handle.
    void wait();
    // Waits at most `timeout` for the task to run; whether it has (an empty handle has).
    bool wait_for(std::chrono::milliseconds timeout);

    struct state;

private:
    friend class thread_pool;
    explicit pool_task(std::shared_ptr<state> state) : state_(std::move(state)) {}
    std::shared_ptr<state> state_;
};

class thread_pool {
public:
    // The process's pool, never freed: its threads outlive every caller. A child made by fork()
    // gets a new, empty one, since the parent's threads do not exist there.
    static thread_pool& shared();

    // Runs `task` on an idle pooled thread, or on a new one when none is idle: every task starts
    // at once, so tasks may wait for each other as threads of their own could.
    // @throws std::system_error when no thread is idle and none can be started.
    pool_task start(std::function<void()> task);

    // Takes back `task` if no thread has taken it up yet: it will then never run, and there is
    // nothing to wait for. False once a thread has it (or for an empty handle). For work shared
    // out to helpers that the caller may finish alone: on a busy machine a helper may not get a
    // core before the work is done, and waiting for it to start would cost a time slice.
    bool withdraw(const pool_task& task);

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

private:
    thread_pool() = default;
    void serve();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<pool_task::state>> queue_;  // guarded by mutex_
    std::size_t idle_ = 0;  // threads without a task, started ones included; guarded by mutex_
};

}  // namespace zelkio

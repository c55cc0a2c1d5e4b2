// The readers' worker slots: at most one thread per slot, and a new request joins the slot's
// previous worker before it starts. Not synchronized: each reader serializes its own calls.
// These threads are the reader's own, not the process's pool: a request makes its device the
// thread's current one (cudaSetDevice), a setting of the thread that would follow a pooled thread
// into whatever work it takes next.
#pragma once

#include <cstddef>
#include <map>
#include <thread>
#include <utility>

namespace zelkio {

class worker_slots {
public:
    worker_slots() = default;
    worker_slots(const worker_slots&) = delete;
    worker_slots& operator=(const worker_slots&) = delete;
    ~worker_slots() { join_all(); }

    // Joins the worker in `slot`, if any, and empties the slot.
    void join(std::size_t slot) {
        auto found = threads_.find(slot);
        if (found == threads_.end()) return;
        found->second.join();
        threads_.erase(found);
    }

    // Joins the slot's previous worker, then runs `work` on a new thread there.
    // @throws std::system_error when the thread cannot be started.
    template <class Work>
    void start(std::size_t slot, Work&& work) {
        join(slot);
        threads_.emplace(slot, std::thread(std::forward<Work>(work)));
    }

    // Joins every worker, in slot order.
    void join_all() {
        for (auto& [slot, thread] : threads_) thread.join();
        threads_.clear();
    }

private:
    // Only occupied slots take memory, so a large slot count costs nothing up front.
    std::map<std::size_t, std::thread> threads_;
};

}  // namespace zelkio

#include "common/file_io_mapped.hpp"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace zelkio {
namespace {

// Where the current thread's work resumes after a fault; null outside touch_mapping.
thread_local sigjmp_buf* resume_after_fault = nullptr;
struct sigaction previous_sigbus{};

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
    if (sigjmp_buf* resume = resume_after_fault) siglongjmp(*resume, 1);
    // Not a fault of ours: give the signal back to the handler that was there before, which
    // the faulting instruction meets again when it re-runs (the default one ends the process).
    if (previous_sigbus.sa_flags & SA_SIGINFO) {
        previous_sigbus.sa_sigaction(signal_number, info, context);
    } else if (previous_sigbus.sa_handler != SIG_DFL && previous_sigbus.sa_handler != SIG_IGN) {
        previous_sigbus.sa_handler(signal_number);
    } else {
        sigaction(SIGBUS, &previous_sigbus, nullptr);
    }
}

void install_sigbus_handler() {
    struct sigaction action{};
    action.sa_sigaction = on_sigbus;
    // SIGBUS stays unblocked while the handler runs, so jumping out of it leaves the signal mask
    // as it was: sigsetjmp need not save it (a system call per touch).
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_sigbus);
}

void clear_resume_point() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    resume_after_fault = nullptr;
}

// madvise over the pages holding [start, start + length).
void advise_pages(const void* start, std::size_t length, int advice) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(start) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(start) + length;
    if (length != 0) ::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace

bool touch_mapping(void (*work)(void* context), void* context) {
    static std::once_flag installed;
    std::call_once(installed, install_sigbus_handler);
    sigjmp_buf resume;
    if (sigsetjmp(resume, 0) != 0) {
        resume_after_fault = nullptr;
        return false;
    }
    resume_after_fault = &resume;
    // The handler reads the pointer: its stores must not be dropped or moved across the work.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    try {
        work(context);
    } catch (...) {
        clear_resume_point();
        throw;
    }
    clear_resume_point();
    return true;
}

bool copy_from_mapping(void* destination, const void* source, std::size_t length) {
    return touch_mapping([&] { std::memcpy(destination, source, length); });
}

void populate_mapping(const void* start, std::size_t length) {
#ifdef MADV_POPULATE_READ
    advise_pages(start, length, MADV_POPULATE_READ);
#else
    (void)start;
    (void)length;
#endif
}

void read_in_huge_pages(const void* start, std::size_t length) {
#ifdef MADV_HUGEPAGE
    advise_pages(start, length, MADV_HUGEPAGE);
#else
    (void)start;
    (void)length;
#endif
}

}  // namespace zelkio

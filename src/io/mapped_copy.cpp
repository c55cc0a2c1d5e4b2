#include "io/mapped_copy.hpp"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

namespace zelkio {
namespace {

// Where the current thread's copy resumes after a fault; null outside copy_from_mapping.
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
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_sigbus);
}

}  // namespace

bool copy_from_mapping(void* destination, const void* source, std::size_t length) {
    static std::once_flag installed;
    std::call_once(installed, install_sigbus_handler);
    sigjmp_buf resume;
    if (sigsetjmp(resume, 1) != 0) {
        resume_after_fault = nullptr;
        return false;
    }
    resume_after_fault = &resume;
    // The handler reads the pointer: its stores must not be dropped or moved across the copy.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(destination, source, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    resume_after_fault = nullptr;
    return true;
}

}  // namespace zelkio

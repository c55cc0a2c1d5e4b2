// The debug-log switch, the line printer and the steady clock that diagnostic lines of the
// runtime and I/O code use. The module sets the switch; everything below it reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace zelkio {

// Set by set_debug_log; gates every "[DEBUG] " line on standard output.
// Atomic (relaxed) because reader worker threads read it while Python may change it.
extern std::atomic<bool> debug_log_enabled;

inline bool debug_log() { return debug_log_enabled.load(std::memory_order_relaxed); }

// Prints one printf-style line to `stream` with a single call, then flushes it so the line
// is visible at once even when the stream is a pipe.
void print_line(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Steady (monotonic) clock in nanoseconds, and whole microseconds elapsed since `start_ns`
// (truncated toward zero).
std::int64_t steady_now_ns();
std::int64_t elapsed_us(std::int64_t start_ns);

}  // namespace zelkio

// A "[DEBUG] " line on standard output, printed only while the debug-log switch is on.
#define ZELKIO_DEBUG(...)                                                     \
    do {                                                                      \
        if (::zelkio::debug_log()) ::zelkio::print_line(stdout, __VA_ARGS__); \
    } while (0)

#include "common/diagnostics.hpp"

#include <chrono>
#include <cstdarg>

namespace zelkio {

std::atomic<bool> debug_log_enabled{false};

void print_line(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t elapsed_us(std::int64_t start_ns) { return (steady_now_ns() - start_ns) / 1000; }

}  // namespace zelkio

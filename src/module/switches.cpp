#include "module/switches.hpp"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace zelkio {

std::atomic<bool> debug_log_enabled{false};
std::atomic<bool> gil_release_enabled{false};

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

void apply_gil_release_environment() {
    const char* raw = std::getenv("ZELKIO_ENABLE_GIL_RELEASE");
    if (raw == nullptr) return;
    std::string value(raw);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool enabled = value == "1" || value == "true" || value == "yes" || value == "on";
    gil_release_enabled.store(enabled, std::memory_order_relaxed);
    if (debug_log())
        print_line(stdout, "[DEBUG] GIL release %s via environment variable ZELKIO_ENABLE_GIL_RELEASE=%s\n",
                   enabled ? "enabled" : "disabled", raw);
}

}  // namespace zelkio

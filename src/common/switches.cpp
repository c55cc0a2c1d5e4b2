/*
 * Sets the process-wide gil_release_enabled flag from ZELKIO_ENABLE_GIL_RELEASE, leaving it
 * untouched when the variable is unset and logging the outcome when debug logging is on.
 */
#include "common/switches.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace zelkio {

std::atomic<bool> gil_release_enabled{false};

void apply_gil_release_environment() {
    const char* raw = std::getenv("ZELKIO_ENABLE_GIL_RELEASE");
    if (raw == nullptr) return;
    std::string value(raw);
    // Lower-cased first, so "TRUE" or "On" count; blanks are not trimmed, so " 1" turns the switch
    // off.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool enabled = value == "1" || value == "true" || value == "yes" || value == "on";
    gil_release_enabled.store(enabled, std::memory_order_relaxed);
    if (debug_log())
        print_line(stdout, "[DEBUG] GIL release %s via environment variable ZELKIO_ENABLE_GIL_RELEASE=%s\n",
                   enabled ? "enabled" : "disabled", raw);
}

}  // namespace zelkio

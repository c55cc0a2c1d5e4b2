// The readers' process-wide GIL switch and the environment parsing of it; the cpp module sets and
// reads it, the core holds it so that it exists once per process.
#pragma once

#include <atomic>

#include "common/diagnostics.hpp"

namespace zelkio {

// Whether the readers' submit_read and wait_read release the GIL.
extern std::atomic<bool> gil_release_enabled;

// Reads ZELKIO_ENABLE_GIL_RELEASE once, at module definition: unset keeps the switch,
// "1", "true", "yes" or "on" (any case) turns it on, anything else off.
void apply_gil_release_environment();

}  // namespace zelkio

// Process-wide I/O counters and their snapshot type.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelkio {

// Bytes of bounce buffers currently allocated by all buffered readers.
extern std::atomic<std::uint64_t> bounce_buffer_bytes_counter;

struct cpp_metrics {
    std::uint64_t bounce_buffer_bytes = 0;
};

// @return a copy of the counters at the moment of the call.
cpp_metrics get_cpp_metrics();

}  // namespace zelkio

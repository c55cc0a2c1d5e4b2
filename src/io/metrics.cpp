#include "io/metrics.hpp"

namespace zelkio {

std::atomic<std::uint64_t> bounce_buffer_bytes_counter{0};

cpp_metrics get_cpp_metrics() { return cpp_metrics{bounce_buffer_bytes_counter.load()}; }

}  // namespace zelkio

#include "container/layout.hpp"

#include <limits>
#include <stdexcept>

namespace zelkio {

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment, std::string_view format_word) {
    const std::uint64_t remainder = value % alignment;
    if (remainder == 0) return value;
    const std::uint64_t step = alignment - remainder;
    if (value > std::numeric_limits<std::uint64_t>::max() - step) {
        throw std::runtime_error(std::string(format_word) + " alignment overflow");
    }
    return value + step;
}

}  // namespace zelkio

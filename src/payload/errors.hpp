// Failure helpers of the payload pipeline: every error is a std::runtime_error whose message
// is built from its parts.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace zelkio {

[[noreturn]] inline void payload_error(std::string message) { throw std::runtime_error(std::move(message)); }

// Throws "{path}: tensor {name}{what}".
[[noreturn]] inline void tensor_error(std::string_view path, std::string_view name, std::string_view what) {
    payload_error(concat(path, ": tensor ", name, what));
}

}  // namespace zelkio

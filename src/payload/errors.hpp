// Failure helper of the payload pipeline.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace zelkio {

// Throws format_error "{path}: tensor {name}{what}".
[[noreturn]] inline void tensor_error(std::string_view path, std::string_view name, std::string_view what) {
    throw format_error(concat(path, ": tensor ", name, what));
}

}  // namespace zelkio

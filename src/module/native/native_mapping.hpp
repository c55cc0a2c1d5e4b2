// FileMapping: a private mapping of a whole ZELK file, the memory of tensors loaded in place.
// Arrays that view it hold it as their base, so it lasts as long as the last of them.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_io.hpp"

namespace zelkio::native {

struct mapped_file {
    file_mapping mapping;
    std::string path;
};

}  // namespace zelkio::native

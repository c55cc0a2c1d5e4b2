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

// A private mapping of the whole regular file open at `fd`. May block: call without the GIL.
// @throws usage_error for anything but a regular file, io_error when it cannot be mapped.
mapped_file map_file(int fd, const std::string& path);

}  // namespace zelkio::native

// The source files that tensor payloads are copied or encoded from, within one call.
#pragma once

#include <map>
#include <string>

#include "common/file_io.hpp"

namespace zelkio {

// Opens each source file read-only once, on first use, and closes them all when it goes away,
// so tensors that share a file share one descriptor (every read of it is positional).
class tensor_source_files {
public:
    // @return the file at `path`, opening it when it is not open yet.
    // @throws io_error "<path>: failed to open tensor source file".
    const random_access_file& file(const std::string& path);

private:
    std::map<std::string, random_access_file> open_;
};

}  // namespace zelkio

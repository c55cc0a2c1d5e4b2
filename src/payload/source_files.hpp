// The source files that tensor payloads are copied or encoded from, within one call.
#pragma once

#include <map>
#include <string>

#include "common/output_file.hpp"

namespace zelkio {

// Opens each source file read-only once, on first use, and closes them all when it goes away,
// so tensors that share a file share one descriptor (every read of it is positional).
class tensor_source_files {
public:
    // @return the descriptor of `path`, opening the file when it is not open yet.
    // @throws std::runtime_error "<path>: failed to open tensor source file".
    int descriptor(const std::string& path);

private:
    std::map<std::string, unique_fd> open_;
};

}  // namespace zelkio

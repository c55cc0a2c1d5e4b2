#include "payload/source_files.hpp"

#include <fcntl.h>

#include "payload/errors.hpp"

namespace zelkio {

int tensor_source_files::descriptor(const std::string& path) {
    auto found = open_.find(path);
    if (found == open_.end()) {
        unique_fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened.valid()) payload_error(concat(path, ": failed to open tensor source file"));
        found = open_.emplace(path, std::move(opened)).first;
    }
    return found->second.get();
}

}  // namespace zelkio

#include "payload/source_files.hpp"

#include <cerrno>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace zelkio {

const random_access_file& tensor_source_files::file(const std::string& path) {
    auto found = open_.find(path);
    if (found == open_.end()) {
        std::optional<random_access_file> opened = random_access_file::open(path);
        if (!opened) throw io_error(concat(path, ": failed to open tensor source file"), errno);
        found = open_.emplace(path, std::move(*opened)).first;
    }
    return found->second;
}

}  // namespace zelkio

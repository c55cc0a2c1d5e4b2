#include "dstorage/posix_file.hpp"

#include <cerrno>

namespace zelkio::dstorage {

posix_file::posix_file(const std::string& path) : file_(random_access_file::open(path)) {}

int posix_file::read_exact_at(std::uint64_t offset, void* buffer, std::uint32_t size) const {
    const read_result result = file_->read_at(offset, buffer, size);
    if (result.bytes == size) return 0;
    return result.error_number != 0 ? result.error_number : ENODATA;
}

}  // namespace zelkio::dstorage

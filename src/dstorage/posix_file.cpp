#include "dstorage/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zelkio::dstorage {

posix_file::posix_file(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

int posix_file::read_exact_at(std::uint64_t offset, void* buffer, std::uint32_t size) const {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EINVAL;
        const ssize_t got = ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return ENODATA;
        done += static_cast<std::uint32_t>(got);
    }
    return 0;
}

}  // namespace zelkio::dstorage

#include "common/file_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zelkio {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t pread_fully(int fd, std::uint64_t offset, void* buffer, std::uint64_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const std::uint64_t request = std::min(length - done, max_pread_request);
        const ssize_t got = ::pread(fd, out + done, request, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

}  // namespace zelkio

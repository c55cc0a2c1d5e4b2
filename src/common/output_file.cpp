#include "common/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/text.hpp"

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

unique_fd create_output_file(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

void write_all(int fd, const void* data, std::uint64_t length, std::string_view path) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, std::min<std::uint64_t>(length, std::uint64_t{1} << 30));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const char* reason = written == 0 ? "nothing written" : std::strerror(errno);
            throw std::runtime_error(concat(path, ": failed to write file: ", reason));
        }
        bytes += written;
        length -= static_cast<std::uint64_t>(written);
    }
}

}  // namespace zelkio

#include "payload/read_exact.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/checked.hpp"
#include "payload/errors.hpp"

namespace zelkio {
namespace {

constexpr std::uint64_t max_read_request = std::uint64_t{1} << 30;

}  // namespace

void payload_read_failed(std::string_view path) {
    payload_error(concat(path, ": failed to read ZELK tensor payload"));
}

void read_payload_exact(int fd, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                        std::string_view path) {
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t position = 0;
        off_t file_offset = 0;
        if (!checked_add(offset, done, position) || !checked_cast(position, file_offset)) payload_read_failed(path);
        const std::size_t request = static_cast<std::size_t>(std::min(length - done, max_read_request));
        const ssize_t got = ::pread(fd, buffer + done, request, file_offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) payload_read_failed(path);
        done += static_cast<std::uint64_t>(got);
    }
}

payload_buffer read_payload_bytes(int fd, std::uint64_t offset, std::uint64_t length, std::string_view path) {
    if (length == 0) return {};
    struct stat status {};
    std::uint64_t end = 0;
    if (::fstat(fd, &status) != 0) payload_read_failed(path);
    if (S_ISREG(status.st_mode) &&
        (!checked_add(offset, length, end) || end > static_cast<std::uint64_t>(status.st_size))) {
        payload_read_failed(path);
    }
    std::size_t size = 0;
    if (!checked_cast(length, size)) throw std::bad_alloc();
    payload_buffer buffer(size);
    read_payload_exact(fd, offset, buffer.data(), length, path);
    return buffer;
}

}  // namespace zelkio

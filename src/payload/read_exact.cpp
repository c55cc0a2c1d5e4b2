#include "payload/read_exact.hpp"

#include <sys/stat.h>

#include <new>

#include "common/checked.hpp"
#include "common/file_io.hpp"
#include "payload/errors.hpp"

namespace zelkio {

void payload_read_failed(std::string_view path) { payload_error(concat(path, ": failed to read ZELK tensor payload")); }

void read_payload_exact(int fd, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                        std::string_view path) {
    if (pread_fully(fd, offset, buffer, length) != length) payload_read_failed(path);
}

payload_buffer read_payload_bytes(int fd, std::uint64_t offset, std::uint64_t length, std::string_view path) {
    if (length == 0) return {};
    struct stat status{};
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

#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace zelkio {

unique_fd create_output_file(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

namespace {

// "<dir>/.<name>.<random>": hidden, beside the target, so the rename stays in one file system.
std::string temporary_name_beside(const std::string& path) {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx",
                  static_cast<unsigned long long>(counter.fetch_add(0x9E3779B97F4A7C15)));
    return concat(path.substr(0, name_start), ".", path.substr(name_start), suffix);
}

void sync_directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        throw io_error(concat(path, ": failed to sync file: ", std::strerror(errno)), errno);
    }
}

}  // namespace

replacement_file::replacement_file(std::string path) : path_(std::move(path)) {
    for (int attempt = 0; attempt < 16 && !fd_.valid(); ++attempt) {
        temporary_ = temporary_name_beside(path_);
        fd_ = unique_fd(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd_.valid() && errno != EEXIST) break;
    }
}

replacement_file::~replacement_file() {
    if (fd_.valid()) ::unlink(temporary_.c_str());
}

void replacement_file::commit() {
    sync_file(fd_.get(), path_);
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw io_error(concat(path_, ": failed to replace file: ", std::strerror(errno)), errno);
    }
    fd_ = unique_fd();
    sync_directory_of(path_);
}

bool write_fully(int fd, const void* data, std::uint64_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, std::min<std::uint64_t>(length, std::uint64_t{1} << 30));
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = 0;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::uint64_t>(written);
    }
    return true;
}

bool write_zeros(int fd, std::uint64_t count) {
    static constexpr unsigned char zeros[64 * 1024] = {};
    for (std::uint64_t left = count; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, sizeof zeros);
        if (!write_fully(fd, zeros, n)) return false;
        left -= n;
    }
    return true;
}

void throw_write_failure(std::string_view path) {
    const int error_number = errno;
    const char* reason = error_number == 0 ? "nothing written" : std::strerror(error_number);
    throw io_error(concat(path, ": failed to write file: ", reason), error_number);
}

void write_all(int fd, const void* data, std::uint64_t length, std::string_view path) {
    if (!write_fully(fd, data, length)) throw_write_failure(path);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

bool lock_file(int fd, bool exclusive) {
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void sync_file(int fd, std::string_view path) {
    if (::fdatasync(fd) != 0) throw io_error(concat(path, ": failed to sync file: ", std::strerror(errno)), errno);
}

}  // namespace zelkio

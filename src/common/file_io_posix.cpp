// The POSIX side of the file layer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/remote_object.hpp"

namespace zelkio {
namespace {

// Mappings start at a multiple of this (a multiple of every page size in use).
constexpr std::uint64_t mapping_granularity = 65536;
// Kernel copies move at most this many bytes per call.
constexpr std::uint64_t copy_piece = 16 * 1024 * 1024;

bool addressable(std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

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

file_mapping::file_mapping(file_mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

file_mapping& file_mapping::operator=(file_mapping&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, size_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        writable_ = std::exchange(other.writable_, false);
    }
    return *this;
}

file_mapping::~file_mapping() {
    if (base_ != nullptr) ::munmap(base_, size_);
}

std::optional<random_access_file> random_access_file::open(const std::string& path) {
    refuse_nul(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return random_access_file(fd, true);
}

unique_fd open_existing(const std::string& path, bool writable) {
    refuse_nul(path);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; reads then block as usual.
    unique_fd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unique_fd();
    }
    return fd;
}

random_access_file random_access_file::remote(std::shared_ptr<const remote_object> object) {
    random_access_file file(-1, false);
    file.remote_ = std::move(object);
    return file;
}

random_access_file random_access_file::view() const {
    random_access_file file(fd_, false);
    file.remote_ = remote_;
    return file;
}

random_access_file& random_access_file::operator=(random_access_file&& other) noexcept {
    if (this != &other) {
        if (owned_) ::close(fd_);
        fd_ = other.fd_;
        owned_ = std::exchange(other.owned_, false);
        remote_ = std::move(other.remote_);
    }
    return *this;
}

random_access_file::~random_access_file() {
    if (owned_) ::close(fd_);
}

read_result random_access_file::read_at(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (remote_) return remote_->read(offset, buffer, length);
    auto* out = static_cast<unsigned char*>(buffer);
    read_result result;
    while (result.bytes < length) {
        std::uint64_t at = 0;
        if (!checked_add(offset, result.bytes, at)) {
            result.error_number = EINVAL;
            break;
        }
        const std::int64_t got = read_once_at(at, out + result.bytes, length - result.bytes);
        if (got < 0) {
            result.error_number = errno;
            break;
        }
        if (got == 0) break;
        result.bytes += static_cast<std::uint64_t>(got);
    }
    return result;
}

std::int64_t random_access_file::read_once_at(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (remote_) {
        return static_cast<std::int64_t>(
            remote_->read(offset, buffer, std::min(length, remote_->settings().chunk_bytes)).bytes);
    }
    if (!addressable(offset)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t got = 0;
    do {
        got = ::pread(fd_, buffer, std::min(length, max_read_request), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

std::optional<std::uint64_t> random_access_file::regular_size() const {
    if (remote_) return remote_->size();
    struct stat status{};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

file_mapping random_access_file::map(std::uint64_t offset, std::uint64_t length) const {
    return map_range(offset, length, false);
}

file_mapping random_access_file::map_private(std::uint64_t offset, std::uint64_t length) const {
    return map_range(offset, length, true);
}

file_mapping random_access_file::map_range(std::uint64_t offset, std::uint64_t length, bool writable) const {
    file_mapping mapping;
    if (remote_) return mapping;
    const std::optional<std::uint64_t> size = regular_size();
    std::uint64_t end = 0;
    if (!size || !checked_add(offset, length, end) || end > *size) return mapping;
    const std::uint64_t start = offset & ~(mapping_granularity - 1);
    std::size_t span = 0;
    if (!checked_cast(length + (offset - start), span)) return mapping;
    void* base = writable ? ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, static_cast<off_t>(start))
                          : ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return mapping;
    mapping.base_ = base;
    mapping.size_ = span;
    mapping.data_ = static_cast<std::uint8_t*>(base) + (offset - start);
    mapping.length_ = length;
    mapping.writable_ = writable;
    return mapping;
}

void random_access_file::will_need(std::uint64_t offset, std::uint64_t length) const {
    if (!remote_ && addressable(offset) && addressable(length)) {
        ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
    }
}

std::optional<std::uint64_t> random_access_file::cached_bytes() const {
    const std::optional<std::uint64_t> size = regular_size();
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!size || page <= 0) return std::nullopt;
    // A window at a time, so that the residency vector stays small whatever the file size.
    constexpr std::uint64_t window = std::uint64_t{1} << 30;
    const auto page_size = static_cast<std::uint64_t>(page);
    std::vector<unsigned char> resident(window / page_size);
    std::uint64_t cached = 0;
    for (std::uint64_t offset = 0; offset < *size; offset += window) {
        const std::uint64_t length = std::min(window, *size - offset);
        void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
        if (base == MAP_FAILED) return std::nullopt;
        const int result = ::mincore(base, length, resident.data());
        ::munmap(base, length);
        if (result != 0) return std::nullopt;
        const std::uint64_t pages = (length + page_size - 1) / page_size;
        for (std::uint64_t i = 0; i < pages; ++i) {
            if (resident[i] & 1) cached += std::min(page_size, length - i * page_size);
        }
    }
    return cached;
}

std::uint64_t random_access_file::copy_to(int output, std::uint64_t offset, std::uint64_t length) const {
    std::uint64_t copied = 0;
    if (remote_) return copied;
    while (copied < length && addressable(offset + copied)) {
        auto from = static_cast<off_t>(offset + copied);
        const ssize_t n = ::copy_file_range(fd_, &from, output, nullptr, std::min(length - copied, copy_piece), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

void throw_read_failure(const std::string& message, const read_result& result) {
    if (result.error_number == 0) throw format_error(message);
    throw io_error(message, result.error_number);
}

}  // namespace zelkio

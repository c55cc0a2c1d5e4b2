// Owned descriptors and the positional file reads shared by every reader of container bytes.
#pragma once

#include <cstdint>

namespace zelkio {

// An open descriptor, closed when the object goes away.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Largest byte count asked of one pread call: platforms refuse or truncate larger requests.
inline constexpr std::uint64_t max_pread_request = std::uint64_t{1} << 30;

// Reads up to `length` bytes at `offset` with pread, looping over short reads, retrying EINTR
// and asking for at most max_pread_request bytes per call. Returns the number of bytes that
// arrived: `length`, or fewer when the file ended or a read failed. The descriptor's file
// position does not move.
[[nodiscard]] std::uint64_t pread_fully(int fd, std::uint64_t offset, void* buffer, std::uint64_t length);

}  // namespace zelkio

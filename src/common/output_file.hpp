// Files the writers produce or extend: an owned descriptor, write-all, and in-kernel copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Creates `path` write-only with permission bits 0644, or truncates it; invalid on failure.
unique_fd create_output_file(const std::string& path);

// Writes all `length` bytes at the descriptor's position, looping over short writes.
// @throws std::runtime_error "<path>: failed to write file: <reason>" when a write fails or
//         writes nothing.
void write_all(int fd, const void* data, std::uint64_t length, std::string_view path);

}  // namespace zelkio

// The file layer: every read of a file goes through random_access_file, whose platform calls live
// in file_io_<platform>.cpp; owned descriptors for the writers beside it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace zelkio {

class remote_object;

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

// Largest byte count asked of one read call: platforms refuse or truncate larger requests.
inline constexpr std::uint64_t max_read_request = std::uint64_t{1} << 30;

// How a read went: `bytes` arrived; when fewer than asked, error_number is the system's errno,
// or 0 when the file ended first.
struct read_result {
    std::uint64_t bytes = 0;
    int error_number = 0;
};

// A mapping of a file range, unmapped when it goes away; data() is null when the range could not
// be mapped. Read-only, or private: writable, each page copied on its first write, the file never
// changed (mutable_data() is null for a read-only one).
class file_mapping {
public:
    file_mapping() = default;
    file_mapping(file_mapping&& other) noexcept;
    file_mapping& operator=(file_mapping&& other) noexcept;
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;
    ~file_mapping();

    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::uint8_t* mutable_data() const { return writable_ ? data_ : nullptr; }
    // Bytes mapped from data() on.
    [[nodiscard]] std::uint64_t size() const { return length_; }

private:
    friend class random_access_file;
    void* base_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint8_t* data_ = nullptr;
    std::uint64_t length_ = 0;
    bool writable_ = false;
};

// A file read at explicit offsets: the descriptor's file position never moves, so several
// threads may read one file at once. It may also be an object in a store or on a web server
// (remote()), read by range: it cannot be mapped or copied in the kernel and has no descriptor.
class random_access_file {
public:
    // Opens `path` read-only, closing it when the object goes away. nullopt when it cannot be
    // opened (errno says why).
    static std::optional<random_access_file> open(const std::string& path);
    // A view of a descriptor that the caller owns and keeps open while this object is used.
    static random_access_file borrow(int fd) { return random_access_file(fd, false); }
    // Takes over `fd`, closing it when the object goes away.
    static random_access_file adopt(unique_fd fd) { return random_access_file(fd.release(), true); }
    // Reads of `object`, which lives as long as any file made of it.
    static random_access_file remote(std::shared_ptr<const remote_object> object);

    random_access_file(random_access_file&& other) noexcept
        : fd_(other.fd_), owned_(other.owned_), remote_(std::move(other.remote_)) {
        other.owned_ = false;
    }
    random_access_file& operator=(random_access_file&& other) noexcept;
    random_access_file(const random_access_file&) = delete;
    random_access_file& operator=(const random_access_file&) = delete;
    ~random_access_file();

    // Reads up to `length` bytes at `offset`, looping over short reads and interruptions, in
    // requests of at most max_read_request bytes. Offsets beyond what the platform can address
    // end the read like a failed call. A remote file throws io_error naming the object, the
    // range and the HTTP status or transport error when a request fails for good.
    [[nodiscard]] read_result read_at(std::uint64_t offset, void* buffer, std::uint64_t length) const;

    // One read call of at most min(length, max_read_request) bytes at `offset`, retried when
    // interrupted. @return the bytes read (0 at the end of the file), or -1 with errno set.
    [[nodiscard]] std::int64_t read_once_at(std::uint64_t offset, void* buffer, std::uint64_t length) const;

    // @return the size of a regular file; nullopt for pipes, sockets and devices, or when the
    // system cannot tell.
    [[nodiscard]] std::optional<std::uint64_t> regular_size() const;

    // Maps [offset, offset + length) read-only. The mapping is empty when the range cannot be
    // mapped, including when it reaches past the end of the file (touching it would fault).
    [[nodiscard]] file_mapping map(std::uint64_t offset, std::uint64_t length) const;
    // As map, but a private mapping (copy on write).
    [[nodiscard]] file_mapping map_private(std::uint64_t offset, std::uint64_t length) const;

    // Asks the system to start reading [offset, offset + length) into the page cache now, in
    // large requests, for reads that will follow soon. A hint: nothing fails.
    void will_need(std::uint64_t offset, std::uint64_t length) const;

    // @return how many bytes of the regular file the page cache holds now; nullopt when the
    // system cannot tell.
    [[nodiscard]] std::optional<std::uint64_t> cached_bytes() const;

    // Copies up to `length` bytes at `offset` to the current position of `output` inside the
    // kernel, where the platform can. @return the bytes copied; fewer than `length` when the
    // platform stopped (the caller copies the rest through memory).
    std::uint64_t copy_to(int output, std::uint64_t offset, std::uint64_t length) const;

    // The platform descriptor, for interfaces that register it themselves (cuFile); -1 when remote.
    [[nodiscard]] int descriptor() const { return fd_; }

    // The object a remote file reads; null for a local file.
    [[nodiscard]] const remote_object* remote() const { return remote_.get(); }

    // A file reading what this one reads, valid while this one lives (a shared remote object).
    [[nodiscard]] random_access_file view() const;

private:
    random_access_file(int fd, bool owned) : fd_(fd), owned_(owned) {}
    [[nodiscard]] file_mapping map_range(std::uint64_t offset, std::uint64_t length, bool writable) const;

    int fd_;
    bool owned_;
    std::shared_ptr<const remote_object> remote_;
};

// Opens an existing file for reading (or reading and writing with `writable`), never creating it
// and never waiting for a FIFO's other end; invalid when it cannot be opened (errno says why).
unique_fd open_existing(const std::string& path, bool writable);

// Throws io_error (EINVAL) "<path, a NUL shown as \0>: a path cannot hold a NUL byte" for a path
// that holds one: the system would take the bytes before it for the name of another file. Every
// open of a path given from outside calls it, as the interpreter's own open refuses such a path.
inline void refuse_nul(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return;
    std::string shown;
    for (const char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    throw io_error(shown + ": a path cannot hold a NUL byte", EINVAL);
}

// Throws the error of a read that delivered fewer bytes than needed: format_error(message) when
// the file ended first, io_error(message, errno) when the system failed.
[[noreturn]] void throw_read_failure(const std::string& message, const read_result& result);

}  // namespace zelkio

// Files the writers produce or extend: creation and write-all loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace zelkio {

// Creates `path` write-only with permission bits 0644, or truncates it; invalid on failure.
unique_fd create_output_file(const std::string& path);

// A file that takes the place of `path` only once it is whole: it is written as a new temporary
// file beside `path` (permission bits 0644) and renamed over it by commit(), so a failed or
// interrupted write leaves the file that stood at `path` as it was. The temporary is removed
// unless committed.
class replacement_file {
public:
    explicit replacement_file(std::string path);
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;
    ~replacement_file();

    // False when the temporary could not be created (errno says why).
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    [[nodiscard]] int fd() const { return fd_.get(); }

    // Syncs the temporary, renames it over the path and syncs the directory.
    // @throws io_error "<path>: failed to sync file: <reason>" or
    //         "<path>: failed to replace file: <reason>".
    void commit();

private:
    std::string path_;
    std::string temporary_;
    unique_fd fd_;
};

// Writes all `length` bytes at the descriptor's position, looping over short writes.
// @return false when a write fails (errno says why) or writes nothing (errno is then 0).
[[nodiscard]] bool write_fully(int fd, const void* data, std::uint64_t length);

// Writes `count` zero bytes from a small block, so a huge count costs no memory.
// @return as write_fully.
[[nodiscard]] bool write_zeros(int fd, std::uint64_t count);

// @throws io_error "<path>: failed to write file: <reason>", the reason from errno
//         ("nothing written" when it is 0).
[[noreturn]] void throw_write_failure(std::string_view path);

// write_fully, throwing throw_write_failure's error when it fails.
void write_all(int fd, const void* data, std::uint64_t length, std::string_view path);

// Asks the device to start writing the bytes [offset, offset + length) of `fd` without waiting
// for them, so that a later sync finds less left to do. Only advice: does nothing where the
// platform has no such call, and its failures are not reported.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Waits for an advisory lock on the whole file (flock: shared or exclusive), held until the
// descriptor's open file is closed. Writers that extend a file take it exclusive, so two of
// them never interleave and readers that take it shared never see a half-written end.
// @return false when the file system refuses the lock (errno says why).
[[nodiscard]] bool lock_file(int fd, bool exclusive);

// Flushes the file's data and size to the device, so what was written survives a power cut.
// @throws io_error "<path>: failed to sync file: <reason>".
void sync_file(int fd, std::string_view path);

}  // namespace zelkio

// Files the writers produce or extend: creation and write-all loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace zelkio {

// A file that takes the place of `path` only once it is whole, the one way every writer replaces a
// file. It is written as a temporary in the directory of the file it replaces and put in place by
// commit(), so a failed or interrupted write leaves what stood at `path` as it was:
// - a symlink at `path` is followed (to a file that may not exist yet): the file it names is
//   replaced and the link kept; the new file takes the permission bits of the file it replaces
//   (0644 for a new one, less the umask);
// - something that exists and is not a regular file (a device, a FIFO, a socket) is never
//   replaced: the constructor refuses it;
// - the temporary is anonymous (O_TMPFILE) where the file system allows, so it vanishes with the
//   process however it ends; elsewhere it is a hidden file ".<name>.zelk-tmp-<hex>" held locked
//   while in use, and the next replacement_file in that directory removes those no live process
//   holds (what a killed writer left).
class replacement_file {
public:
    enum class existing {
        replace,  // whatever regular file stands at the path is replaced
        keep,     // nothing at the path is touched: commit() puts the file there only if the name is free
    };

    // valid() is false when the temporary cannot be created (errno says why; EISDIR when the
    // path names a directory).
    // @throws io_error "<path>: not a regular file" for a device, FIFO or socket at the path (in
    //         keep mode nothing is refused here), "<path>: too many levels of symbolic links".
    explicit replacement_file(std::string path, existing at_path = existing::replace);
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;
    ~replacement_file();

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    // Open for reading and writing at position 0.
    [[nodiscard]] int fd() const { return fd_.get(); }
    // A path by which code of this process can open the temporary while it is uncommitted.
    [[nodiscard]] const std::string& reopen_path() const { return reopen_path_; }

    // Syncs the temporary, puts it in place of the file and syncs the directory.
    // @return false only in keep mode, when something stood at the path (the temporary is dropped).
    // @throws io_error "<path>: failed to sync file: <reason>" or "<path>: failed to replace file: <reason>".
    bool commit();

    // Testing aid: false makes new temporaries named files, as on a file system without O_TMPFILE.
    static void use_anonymous_temporaries(bool enabled);

private:
    // The temporary, anonymous or named (then named_path_ and reopen_path_ are set); invalid with errno.
    unique_fd open_temporary();

    std::string path_;        // as given, for messages
    std::string target_;      // the file replaced: path_ with symlinks followed
    std::string directory_;   // the directory of target_
    std::string named_path_;  // the temporary's name, once it has one
    std::string reopen_path_;
    existing at_path_;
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
// Releases the lock lock_file took before the descriptor closes.
void unlock_file(int fd);

// Flushes the file's data and size to the device, so what was written survives a power cut.
// @throws io_error "<path>: failed to sync file: <reason>".
void sync_file(int fd, std::string_view path);

}  // namespace zelkio

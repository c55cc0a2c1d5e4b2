#include "common/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace zelkio {

namespace {

std::atomic<bool> anonymous_temporaries{true};
constexpr std::string_view temporary_marker = ".zelk-tmp-";
constexpr std::size_t temporary_suffix_digits = 16;
// A temporary's name keeps at most this much of the target's, so it stays under NAME_MAX.
constexpr std::size_t temporary_name_part = 200;
constexpr int max_symlink_hops = 40;
constexpr int max_name_attempts = 16;

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "<directory>/.<name>.zelk-tmp-<16 hex digits>": hidden, beside `target`, so the rename stays in
// one file system.
std::string temporary_name_beside(const std::string& target) {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    const std::size_t slash = target.rfind('/');
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    char suffix[temporary_suffix_digits + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(counter.fetch_add(0x9E3779B97F4A7C15)));
    return concat(directory_of(target), "/.", name.substr(0, temporary_name_part), temporary_marker, suffix);
}

bool is_temporary_name(std::string_view name) {
    const std::size_t tail = temporary_marker.size() + temporary_suffix_digits;
    if (name.size() <= tail + 1 || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - temporary_suffix_digits);
    return name.substr(name.size() - tail, temporary_marker.size()) == temporary_marker &&
           std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool same_file(int fd, const std::string& path) {
    struct stat held{};
    struct stat named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Removes the named temporaries in `directory` that no live writer holds locked: those a killed
// writer left behind.
void remove_abandoned_temporaries(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        const std::string path = concat(directory, "/", entry->d_name);
        const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && same_file(fd.get(), path)) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(listing);
}

// `path` with the symlinks at its end followed as far as they lead (to a name that may not exist).
std::string follow_symlinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat status{};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        if (hops == max_symlink_hops) throw io_error(concat(path, ": too many levels of symbolic links"), ELOOP);
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length <= 0) return current;
        link.resize(static_cast<std::size_t>(length));
        current = link.front() == '/' ? link : concat(directory_of(current), "/", link);
    }
}

void sync_directory(const std::string& directory, const std::string& path) {
    const unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        throw io_error(concat(path, ": failed to sync file: ", std::strerror(errno)), errno);
    }
}

[[noreturn]] void throw_replace_failure(const std::string& path) {
    throw io_error(concat(path, ": failed to replace file: ", std::strerror(errno)), errno);
}

// An unnamed file in `directory` that this process can reopen by its /proc path. Invalid with
// errno 0 where the platform or the file system has none, with the system's errno when the
// directory refuses it.
unique_fd open_anonymous(const std::string& directory) {
#ifdef O_TMPFILE
    if (anonymous_temporaries && ::access("/proc/self/fd", X_OK) == 0) {
        unique_fd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
        if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
#else
    (void)directory;
#endif
    errno = 0;
    return {};
}

}  // namespace

void replacement_file::use_anonymous_temporaries(bool enabled) { anonymous_temporaries = enabled; }

replacement_file::replacement_file(std::string path, existing at_path) : path_(std::move(path)), at_path_(at_path) {
    refuse_nul(path_);
    target_ = at_path_ == existing::replace ? follow_symlinks(path_) : path_;
    struct stat status{};
    const bool replacing = at_path_ == existing::replace && ::lstat(target_.c_str(), &status) == 0;
    if (replacing && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return;
        }
        throw io_error(concat(path_, ": not a regular file"), 0);
    }
    directory_ = directory_of(target_);
    remove_abandoned_temporaries(directory_);
    unique_fd fd = open_temporary();
    // A file made private stays private: the new one takes the permission bits of the old.
    if (fd.valid() && replacing) (void)::fchmod(fd.get(), status.st_mode & 0777);
    fd_ = std::move(fd);
}

unique_fd replacement_file::open_temporary() {
    unique_fd fd = open_anonymous(directory_);
    if (fd.valid()) {
        // Locked, so the name it gets for a moment at commit() is never taken for abandoned.
        (void)lock_file(fd.get(), true);
        reopen_path_ = concat("/proc/self/fd/", std::to_string(fd.get()));
        return fd;
    }
    if (errno != 0) return fd;
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::string named = temporary_name_beside(target_);
        fd = unique_fd(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return fd;
        }
        (void)lock_file(fd.get(), true);
        // Another writer's clean-up may have taken the name between its creation and the lock.
        if (!same_file(fd.get(), named)) continue;
        named_path_ = reopen_path_ = std::move(named);
        return fd;
    }
    errno = EEXIST;
    return {};
}

replacement_file::~replacement_file() {
    if (fd_.valid() && !named_path_.empty()) ::unlink(named_path_.c_str());
}

bool replacement_file::commit() {
    sync_file(fd_.get(), path_);
    const bool keep = at_path_ == existing::keep;
    if (named_path_.empty()) {
        // An anonymous file gets a name: the target's itself when nothing may be replaced, else a
        // temporary one, which a crash before the rename leaves for the next writer to remove.
        for (int attempt = 0;; ++attempt) {
            std::string name = keep ? target_ : temporary_name_beside(target_);
            if (::linkat(AT_FDCWD, reopen_path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (!keep) named_path_ = std::move(name);
                break;
            }
            if (errno == EEXIST && keep) return false;
            if (errno != EEXIST || attempt == max_name_attempts) throw_replace_failure(path_);
        }
    } else if (keep) {
        if (::link(named_path_.c_str(), target_.c_str()) != 0) {
            if (errno == EEXIST) return false;
            throw_replace_failure(path_);
        }
        ::unlink(named_path_.c_str());
        named_path_.clear();
    }
    if (!keep && ::rename(named_path_.c_str(), target_.c_str()) != 0) throw_replace_failure(path_);
    fd_ = unique_fd();
    sync_directory(directory_, path_);
    return true;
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

void unlock_file(int fd) { (void)::flock(fd, LOCK_UN); }

void sync_file(int fd, std::string_view path) {
    if (::fdatasync(fd) != 0) throw io_error(concat(path, ": failed to sync file: ", std::strerror(errno)), errno);
}

}  // namespace zelkio

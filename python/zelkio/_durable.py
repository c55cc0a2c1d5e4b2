"""Files that survive concurrency and crashes: advisory locks around reads and appends, and syncs
that put data on the device before a rename or an append is relied on; opens that cannot hang."""

import contextlib
import errno
import fcntl
import os
import stat

from .errors import FormatError


def open_regular(path, flags=os.O_RDONLY):
    """The file at `path` opened with `flags`, refused unless it is a regular file: a FIFO or a
    device would block the open or never end. Opened without blocking, so a FIFO is seen first."""
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise FormatError(f"{path}: not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "r+b" if flags & os.O_RDWR else "rb")
    except BaseException:
        os.close(fd)
        raise


@contextlib.contextmanager
def locked(fd, *, exclusive):
    """Holds the advisory lock (flock) of the file open at `fd` for the block: exclusive for a
    writer that extends the file, shared for a reader, which then never sees a half-written end.
    The lock belongs to the open file, so a second open of the same file in this process waits
    for it like another process would."""
    fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
    try:
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)


def sync_directory(path):
    """Syncs the directory holding `path`, so that a rename or link into it survives a power cut."""
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Scratch:
    """Scratch files for building a file that is to replace `target`, in its directory (so the
    result can be renamed over it). Where the file system allows, they are anonymous (O_TMPFILE)
    and vanish with the process however it ends; elsewhere they are hidden files named after the
    target, held locked while in use, and the next Scratch of the same target removes those that
    a killed process left behind. Use as a context manager; `new_file` gives a path any open()
    of this process can use, `publish` puts one in the target's place."""

    def __init__(self, target):
        self.target = os.path.abspath(target)
        self.directory = os.path.dirname(self.target)
        self._prefix = f".{os.path.basename(self.target)}.zelk-save-"
        self._fds = {}  # path -> descriptor held open (and locked) while the scratch lives
        self._named = []
        _remove_abandoned(self.directory, self._prefix)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        for path in self._named:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
        for fd in self._fds.values():
            os.close(fd)

    def new_file(self):
        fd = _open_anonymous(self.directory)
        if fd is None:
            fd, path = self._open_named()
        else:
            path = f"/proc/self/fd/{fd}"
        fcntl.flock(fd, fcntl.LOCK_EX)  # marks it as in use, also once linked under a name
        self._fds[path] = fd
        return path

    def discard(self, path):
        """Gives the space of a scratch file that is no longer needed back."""
        os.close(self._fds.pop(path))
        if path in self._named:
            os.unlink(path)
            self._named.remove(path)

    def publish(self, path):
        """Syncs the scratch file at `path` and renames it over the target, then syncs the directory."""
        os.fsync(self._fds[path])
        if path not in self._named:
            # An anonymous file gets a name first; a crash before the rename leaves that name
            # for the next Scratch of this target to remove.
            named = self._unused_name()
            directory = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:  # a directory descriptor makes os.link call linkat, which follows /proc's link
                os.link(path, os.path.basename(named), dst_dir_fd=directory, follow_symlinks=True)
            finally:
                os.close(directory)
            self._named.append(named)
            path = named
        os.replace(path, self.target)
        sync_directory(self.target)

    def _unused_name(self):
        return os.path.join(self.directory, self._prefix + os.urandom(6).hex())

    def _open_named(self):
        while True:
            path = self._unused_name()
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            except FileExistsError:
                continue
            self._named.append(path)
            return fd, path


def _open_anonymous(directory):
    """A descriptor of a new unnamed file in `directory`, or None where the file system or the
    platform has none (or no /proc to reopen it by)."""
    if not hasattr(os, "O_TMPFILE") or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(directory, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o644)
    except OSError as error:
        if error.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return None
        raise


def _remove_abandoned(directory, prefix):
    """Removes the scratch files named `prefix`* in `directory` that no live process holds locked."""
    try:
        names = [name for name in os.listdir(directory) if name.startswith(prefix)]
    except OSError:
        return
    for name in names:
        path = os.path.join(directory, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(path)
        except OSError:
            pass  # in use by a save still running
        finally:
            os.close(fd)

"""Files that survive concurrency: advisory locks around reads and appends; opens that cannot hang.
Whole files are replaced through `_native.ReplacementFile`."""

import contextlib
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

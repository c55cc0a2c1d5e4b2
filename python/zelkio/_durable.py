"""Files that survive concurrency and crashes: advisory locks around reads and appends, and syncs
that put data on the device before a rename or an append is relied on."""

import contextlib
import fcntl
import os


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

"""The end of a ZELK file: amendments after the data section, and the torn one a crash leaves.

An amendment is a block and a 68-byte trailer appended at the end of the file; the file reads
only its last 68 bytes as a trailer. An append cut short (a crash, a full disk, a power cut)
leaves a tail that is no trailer, and the file then reads as if it had never been amended, or
not at all when the torn bytes happen to start with the trailer's magic. The newest complete
amendment is still in the file, though: `complete_end` finds where it ends, so that readers can
read the file as it stood before the torn append and `repair` can cut the torn bytes off.
"""

import os

from . import _durable, _native

TRAILER_SIZE = 68
MAGIC = b"ZLTF"
WINDOW = 1 << 20  # bytes of the tail read at a time while looking for trailers
MAX_CANDIDATES = 4096  # trailer magics tried before a tail is given up as not repairable


def parse(fd, path, size):
    """The parse of the file open at `fd` up to `size`, its tensor_records a TensorTable."""
    return _native.parse_zelk_fd(fd, path, size)


def parse_current(fd, path):
    """The parse of the whole ZELK file open at `fd`, taken under its shared lock so that no
    amendment is half written meanwhile. A torn amendment at its end (an append cut short by a
    crash) is read past: the file reads as it stood before that append."""
    return parse_with_tail(fd, path)[0]


def parse_with_tail(fd, path):
    """(parse, torn) of the ZELK file open at `fd`: the parse as `parse_current` gives it, and None
    when the file ends as it should, else a sentence saying what the bytes at its end are."""
    with _durable.locked(fd, exclusive=False):
        size = os.fstat(fd).st_size
        info = parse(fd, path, size)
        torn = torn_tail(fd, path, size, info)
    note = None
    if torn is not None:
        start, before = torn
        if before is None:
            note = f"{size - start:,} bytes after the data section are not an amendment"
        else:
            newest = "newest complete amendment" if before["footer_overlay"]["present"] else "data section"
            note = f"{size - start:,} bytes after the {newest} are a torn amendment (an append cut short)"
            info = before
    _require_payloads_in_data(info, path)
    return info, note


def _require_payloads_in_data(info, path):
    """Refuses an empty payload whose offset lies beyond the data section: the parser lets it pass,
    as nothing of it is read, but no reader can address it."""
    position = info["tensor_records"].empty_payload_beyond(info["payload_end"] - info["header_length"])
    if position is not None:
        record = info["tensor_records"][position]
        raise RuntimeError(f"{path}: tensor {record[0]} payload offset {record[4]:,} lies beyond the data section")


def data_end(info):
    """Where the last stored byte of the parse `info`'s data section ends (its start when it holds
    none): the bytes from there to `payload_end` belong to no tensor."""
    segments = [(segment["payload_offset"], segment["payload_size"]) for segment in info["segments"]]
    ends = [offset + size for offset, size in segments if size]
    return info["header_length"] + max([info["tensor_records"].data_end(), *ends])


def torn_tail(fd, path, size, info):
    """None when the file open at `fd` (`size` bytes, parsed as `info`) ends as it should: with a
    complete amendment, or with its data section. Otherwise (start, info before) where `start` is
    the end of the newest complete state below the torn bytes and `info before` its parse, or
    (data end, None) when the bytes after the data section hold no complete amendment."""
    if info["footer_overlay"]["present"] or size <= data_end(info):
        return None
    found = complete_end(fd, path, size, data_end(info))
    return found or (data_end(info), None)


def complete_end(fd, path, size, floor=0):
    """(end, parse) of the newest complete state of the file open at `fd` that ends below `size`
    and not below `floor`: the end of the last complete amendment, or the end of the data section
    when the torn append was the first. None when there is none."""
    for candidate, position in enumerate(_magic_positions(fd, size, floor)):
        if candidate == MAX_CANDIDATES:
            break
        end = position + TRAILER_SIZE
        if end < size:
            info = _parse_or_none(fd, path, end)
            if info is not None and info["footer_overlay"]["present"]:
                return end, info
        # The block of a first amendment begins right where the data section ends.
        info = _parse_or_none(fd, path, position)
        if info is not None and not info["footer_overlay"]["present"] and data_end(info) == position:
            return position, info
    return None


def repair_fd(fd, path):
    """Cuts a torn amendment off the file open for writing at `fd`, whose caller holds its
    exclusive lock; the newest complete amendment then takes effect again. Returns
    (old size, new size), equal when there was nothing to cut. Raises the parser's error when the
    file is damaged in another way."""
    size = os.fstat(fd).st_size
    try:
        info = parse(fd, path, size)
    except RuntimeError as error:
        found = complete_end(fd, path, size) if "ZELK footer overlay" in str(error) else None
        if found is None:
            raise
    else:
        found = torn_tail(fd, path, size, info)
        if found is None or found[1] is None:
            return size, size
    os.ftruncate(fd, found[0])
    os.fsync(fd)
    return size, found[0]


def _parse_or_none(fd, path, size):
    try:
        return parse(fd, path, size)
    except (RuntimeError, OSError, UnicodeDecodeError):
        return None


def _magic_positions(fd, size, floor):
    """Offsets of the trailer magic at or above `floor` in the file's first `size` bytes, from the
    last to the first, read a window at a time."""
    high = size  # offsets below this are still to be looked at
    while high > floor:
        low = max(floor, high - WINDOW)
        # A magic that starts just below `high` runs on into the bytes looked at before.
        window = os.pread(fd, min(size, high + len(MAGIC) - 1) - low, low)
        end = len(window)
        while (at := window.rfind(MAGIC, 0, end)) >= 0:
            yield low + at
            end = at + len(MAGIC) - 1
        high = low

"""The amendment a package writer ends a new ZELK file with, appended the long way round: parse,
hash the bytes before the data section, append. Tests compare the writers' one-step output to it."""

import hashlib
from pathlib import Path

from zelkio import ZelkFile, cpp
from zelkio._format import HEADER_DIGEST_KEY


def base_container(path, copy):
    """Writes the bytes of the ZELK file at `path` up to the end of its data section to `copy`."""
    with ZelkFile(path) as file:
        end = file.tail["data_end"]
    Path(copy).write_bytes(Path(path).read_bytes()[:end])


def append_header_digest(path, amendment=None):
    """Ends the ZELK file at `path` (written without amendments) with the amendment of generation 1:
    `amendment`, then the SHA-256 of the file's bytes before its data section as hex."""
    data = Path(path).read_bytes()
    with open(path, "rb") as file:
        header_length = cpp.parse_metadata_fd(file.fileno(), str(path), len(data))["header_length"]
    digest = hashlib.sha256(data[:header_length]).hexdigest()
    cpp.append_footer_overlay_file(str(path), {**(amendment or {}), HEADER_DIGEST_KEY: digest}, 1)

"""The header digest of ZELK files.

The header digest is the SHA-256 of a file's bytes from 0 to the data-section start: header,
metadata and every directory, with every payload's checksum field in them. `save` records it in
an amendment under `HEADER_DIGEST_KEY`, `amend` carries it over, and every open of a file
(`ZelkFile`, hence `load` and `zelkio verify`) checks it natively. Together with SHA-256 payload
checksums it leaves no byte a reader uses unchecked; with CRC-32 payload checksums it still
catches accidental damage to the header region.
"""

import os

from . import _native, cpp

HEADER_DIGEST_KEY = "zelkio.header_sha256"
SIGNATURE_KEY = "zelkio.signature"
# Carried over by every amendment and left out of the metadata `load` returns: they describe
# the saved file, not what a user sets.
INTEGRITY_KEYS = (HEADER_DIGEST_KEY, SIGNATURE_KEY)


def record_header_digest(path, metadata=None):
    """Records the header digest of the ZELK file at `path`, just written and not yet in its
    place, in an amendment of generation 1 that also sets `metadata`. The caller holds the file
    (it is a scratch file), so no lock is taken."""
    path = os.fspath(path)
    with open(path, "r+b") as file:
        fd = file.fileno()
        info = _native.parse_zelk_fd(fd, path, os.fstat(fd).st_size)
        digest = cpp.payload_sha256_fd(fd, path, 0, info["header_length"]).hex()
        amendment = {**(metadata or {}), HEADER_DIGEST_KEY: digest}
        _native.append_footer_overlay_fd(fd, path, amendment, 1)


def integrity_metadata(metadata):
    """The keys of `metadata` that every amendment carries over."""
    return {key: metadata[key] for key in INTEGRITY_KEYS if key in metadata}


def without_integrity_keys(metadata):
    return {key: value for key, value in metadata.items() if key not in INTEGRITY_KEYS}

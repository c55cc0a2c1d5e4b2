"""Errors zelkio raises besides the builtin ones.

A file that is not a valid container, or is damaged, raises `FormatError`; a payload whose stored
bytes do not match their checksum raises `ChecksumError`, a kind of `FormatError`. Failed file
work raises `OSError` with its errno, and a bad argument `ValueError` or `TypeError`. Both classes
derive from `RuntimeError`, which is what the `cpp` module raises for the same faults.
`FileRequestError`, a `ValueError`, is a request the file cannot satisfy.
"""


class FormatError(RuntimeError):
    """The file is not a valid ZELK or ZELKKV container, or it is corrupt."""


class ChecksumError(FormatError):
    """A payload's stored bytes do not match their checksum."""


class FileRequestError(ValueError):
    """A request this file cannot satisfy (signing CRC-32 payloads, rehashing chunked tensors);
    the message starts with the file's path."""

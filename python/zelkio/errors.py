"""Errors zelkio raises besides the builtin ones.

A file that is not a valid container, or is damaged, raises `FormatError`; a payload whose stored
bytes do not match their checksum raises `ChecksumError`, a kind of `FormatError`. Failed file
work raises `OSError` with its errno, and a bad argument `ValueError` or `TypeError`. Both classes
derive from `RuntimeError`, which is what the `cpp` module raises for the same faults.
`FileRequestError`, a `ValueError`, is a request the file cannot satisfy.

The end of a ZELK file's amendments: `DamagedAmendmentError` (a `FormatError`) when the last one
is whole but fails its checks, which no reader reads past; `TornAmendmentWarning` when an append
was cut short and the file reads as it stood before it (`TornAmendmentError` where a whole file
was asked for).
"""


class FormatError(RuntimeError):
    """The file is not a valid ZELK or ZELKKV container, or it is corrupt."""


class ChecksumError(FormatError):
    """A payload's stored bytes do not match their checksum."""


class FileRequestError(ValueError):
    """A request this file cannot satisfy (signing CRC-32 payloads, rehashing chunked tensors);
    the message starts with the file's path."""


class DamagedAmendmentError(FormatError):
    """An amendment at the end of a ZELK file is damaged (not merely cut short): reading the one
    before it instead would silently roll the metadata back."""


class TornAmendmentError(FormatError):
    """A ZELK file ends in a torn amendment (an append cut short) where a whole file was asked for."""


class TornAmendmentWarning(UserWarning):
    """A ZELK file ends in a torn amendment; it reads as it stood before that append."""
